#include "shell/app.h"

#include <cstdio>

namespace vn::shell {

int run(int, char**) {
    std::fputs("varnelo-mail: no shell backend yet\n", stderr);
    return 1;
}

}  // namespace vn::shell
