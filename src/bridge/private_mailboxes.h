// The folders of a private account as JMAP mailboxes: ids derived from folder names and UIDs alone, the
// entry's folder map with roles and parents, and the Mailbox methods (get, query, set).
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "bridge/imap_session.h"
#include "bridge/private_error.h"
#include "common/json.h"

namespace vn {
struct State;
}

namespace vn::bridge {

// The arguments of a method's answer, its method error, or a failure that ends the whole batch (the
// account could not be reached or refused the sign-in).
using MethodResult = std::expected<std::variant<json, MethodError>, PrivateError>;

// A refusal by the server (NO, BAD) or an argument the layer would not send stays with the method; any
// other failure means the connection can no longer be used. Texts cut as cut_layer_text does.
MethodFailure imap_failure(const imap::Failure& f);
MethodResult as_method_result(MethodFailure failed);

// A JMAP SetError {"description", "type"}, without "description" when none is given.
json set_error(std::string_view type, std::optional<std::string> description = std::nullopt);

// The prefix, then the first 8 bytes of SHA-256 of the text as 16 lower-case hex digits.
std::string short_hash_id(char prefix, std::string_view text);

// The mailbox id of the folder, ".", UIDVALIDITY, ".", UID.
std::string private_email_id(std::string_view folder_name, std::uint32_t uidvalidity, std::uint32_t uid);

struct PrivateEmailRef {
    std::string mailbox_id;
    std::uint32_t uidvalidity = 0;
    std::uint32_t uid = 0;
};
std::optional<PrivateEmailRef> parse_private_email_id(std::string_view id);

std::optional<std::string> folder_name_of(const std::map<std::string, FolderRecord>& folders, std::string_view mailbox_id);

// The role of a folder by its lower-cased attribute text (special-use first), then by its name.
std::optional<std::string> mailbox_role(std::string_view attributes_lower, std::string_view folder_name);

// The folder map of the LIST answers (other responses are ignored); \Noselect folders are left out.
std::map<std::string, FolderRecord> folder_map_of(const std::vector<imap::Response>& responses);

json optional_text_value(const std::optional<std::string>& text);
// True unless the folder is junk or trash.
bool is_default_search_folder(const FolderRecord& folder);

// LIST "" "*" into the entry's folder map; on failure the map stays as it was.
asio::awaitable<std::expected<void, MethodFailure>> list_private_mailboxes(State& state,
                                                                                                     PrivateAccountEntry& entry);

asio::awaitable<MethodResult> get_private_mailboxes(State& state, PrivateAccountEntry& entry, const json& arguments);
asio::awaitable<MethodResult> query_private_mailboxes(State& state, PrivateAccountEntry& entry, const json& arguments);
asio::awaitable<MethodResult> set_private_mailboxes(State& state, PrivateAccountEntry& entry, const json& arguments);

}  // namespace vn::bridge
