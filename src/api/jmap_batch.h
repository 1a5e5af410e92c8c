// What the local API reads of a JMAP batch ("/api/jmap") to route it, key its answer and start the
// prefetch: a few facts, read in one pass without building the batch's tree. Only the roads that work
// on the batch itself (a private account's) build that tree, through ApiRequest::json_body.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace vn {

// A private account's id: one that begins with "ext:".
bool is_private_account_id(std::string_view id);

struct JmapBatch {
    // As read_json reads the body: a JSON text, a repeated member name, a tree past its bound.
    bool readable = false;
    bool duplicate_members = false;
    bool over_bound = false;
    bool object = false;  // the batch is a JSON object
    // Its own "accountId", when that is a string.
    std::optional<std::string> account_id;
    // A call (a list of two or more) names a private account as its arguments' "accountId".
    bool private_call_account = false;
    // At least one call, and every call a list whose first element is the name of a read
    // (store::is_jmap_read_method).
    bool all_reads = false;
    // The one email id of a full message fetch, the prefetch's template: the first "Email/get" call whose
    // arguments ask for body values ("fetchHTMLBodyValues" or "fetchAllBodyValues" true) for one id.
    // The first such call that names its ids otherwise (not a list, or a list whose one element is no
    // string), or an "Email/get" call without arguments, settles that there is none.
    std::optional<std::string> full_fetch_id;
};

JmapBatch read_jmap_batch(ByteView body);

}  // namespace vn
