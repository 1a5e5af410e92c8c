// The offline prefetch: after a JMAP read the server answered, it may keep more of the mailbox for offline use.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "api/jmap_batch.h"
#include "common/api_types.h"

namespace vn {

// 1 to 255 characters of A-Z, a-z, 0-9, "_" and "-".
bool is_jmap_id(std::string_view id);

// Looks at a POST "/api/jmap" the server answered with 200; may remember a template and start the
// prefetch task, which fetches the listed messages one at a time in the template's shape into the
// response cache. Returns at once.
void inspect_jmap_for_prefetch(const std::shared_ptr<State>& state, ByteView request_body, ByteView answer_body,
                               const HeaderPairs& request_headers, std::uint64_t generation,
                               std::string_view account);
// The same with the request body already read.
void inspect_jmap_for_prefetch(const std::shared_ptr<State>& state, ByteView request_body, const JmapBatch& batch,
                               ByteView answer_body, const HeaderPairs& request_headers, std::uint64_t generation,
                               std::string_view account);

}  // namespace vn
