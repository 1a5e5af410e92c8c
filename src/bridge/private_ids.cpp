// The id texts of private accounts' folders and messages. Apart from the mailbox code so that the Email
// object builder links without the IMAP session (the fuzz harness builds it alone).
#include "bridge/private_mailboxes.h"

#include "common/encoding.h"
#include "common/sha256.h"

namespace vn::bridge {

std::string short_hash_id(char prefix, std::string_view text) {
    auto digest = sha256(text);
    return std::string(1, prefix) + hex_encode(ByteView(digest.data(), 8));
}

std::string private_email_id(std::string_view folder_name, std::uint32_t uidvalidity, std::uint32_t uid) {
    return short_hash_id('b', folder_name) + "." + std::to_string(uidvalidity) + "." + std::to_string(uid);
}

}  // namespace vn::bridge
