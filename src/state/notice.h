// The arguments of one desktop notification, as the local API and the outbox hand them to the desktop side.
#pragma once
#include <string>

namespace vn {

struct Notice {
    std::string id;     // ties a later click back to what the interface meant; never interpreted here
    std::string title;
    std::string body;
    bool actions = false;  // offer the reply and archive buttons
    std::string reply_label;
    std::string archive_label;
    bool operator==(const Notice&) const = default;
};

}  // namespace vn
