#include "shell/ui_scheme.h"

namespace vn::shell {

void spawn_ui_request(platform::Shell&, platform::SchemeRequest, platform::SchemeResponder respond) {
    respond(platform::SchemeResponse{404, {}, {}});
}

}  // namespace vn::shell
