#include "api/prefetch.h"

namespace vn {

// The prefetch is not built yet: nothing is remembered and no task starts.
void inspect_jmap_for_prefetch(const std::shared_ptr<State>&, ByteView, ByteView, const HeaderPairs&, std::uint64_t,
                               std::string_view) {}

}  // namespace vn
