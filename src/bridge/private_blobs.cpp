/*
 * Answers downloads for private accounts and supplies the raw messages behind them. A blob id is
 * first looked up among the stored uploads; failing that, it is split into an email id and an
 * optional part index, and the message comes from the response cache or, on a miss, from the IMAP
 * server. The owner of a message (session generation and account key) is settled before any
 * network work and compared again when the message is written to the cache, so that a sign-out or
 * account change in between stops the write.
 */
#include "bridge/private_blobs.h"

#include <charconv>

#include "bridge/private_mailboxes.h"
#include "common/form_urlencoded.h"
#include "common/runtime.h"
#include "mime/mime_message.h"
#include "state/app_commands.h"
#include "state/json_answers.h"
#include "state/state.h"
#include "store/blobs.h"
#include "store/offline_store.h"
#include "store/response_cache.h"

namespace vn::bridge {

namespace {

using RawResult = std::expected<std::optional<Bytes>, PrivateError>;


// Percent-encoding for filename*=UTF-8''...: unreserved bytes stay, a space is "%20".
std::string encode_file_name(std::string_view name) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a signed byte above 0x7F would give a negative index into hex. An
    // "ä" in UTF-8 (C3 A4) becomes "%C3%A4". Line breaks and quotes are encoded as well, so a file
    // name cannot break out of the header.
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The type image/svg+xml is left out because such a document can carry script. Case counts here,
// so "IMAGE/PNG" is offered as a download and not shown.
bool shown_inline(std::string_view type) {
    if (type.size() < 6) return false;
    return (type.starts_with("image/") && type != "image/svg+xml") || type == "application/pdf";
}

}  // namespace

PartBlobRef split_part_blob_id(std::string_view blob_id) {
    auto tilde = blob_id.find('~');
    // Without a "~" the position is npos and substr takes the whole text. "A~3" and "A~+3" give
    // part 3 of "A"; "A~3x" and "A~" give "A" without a part.
    PartBlobRef ref{std::string(blob_id.substr(0, tilde)), std::nullopt};
    if (tilde == std::string_view::npos) return ref;
    std::string_view digits = blob_id.substr(tilde + 1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // from_chars accepts no "+", so one is removed above; this check turns away a second sign.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return ref;
    std::size_t index = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // Both conditions are needed: the error code catches a number too large for size_t, the end
    // pointer catches text behind the digits.
    if (error == std::errc{} && end == digits.data() + digits.size()) ref.part = index;
    return ref;
}

RawMessageOwner raw_message_owner(State& state) {
    // Without a gate the generation counts as 0. The two checks below use the same substitute, so
    // the comparison still holds then.
    return RawMessageOwner{state.gate ? state.gate->generation.load() : 0, store::active_account_key(*state.store)};
}

RawMessageOwner raw_message_owner(State& state, const PrivateAccountEntry& entry) {
    // The request's own owner goes first: a request begun before a sign-out keeps its old owner,
    // and its late write is refused.
    return entry.owner ? *entry.owner : raw_message_owner(state);
}

bool still_raw_message_owner(State& state, const RawMessageOwner& owner) {
    std::uint64_t generation = state.gate ? state.gate->generation.load() : 0;
    // The two counters are compared first, so the store is asked for the active account only when
    // they fit.
    return generation == owner.generation && state.session_changes_in_flight.load() == 0 &&
           store::active_account_key(*state.store) == owner.account;
}

std::function<bool()> raw_message_check(State& state, RawMessageOwner owner) {
    // The store is held as a plain pointer, so this check must not be called after the store is
    // gone. The count of changes under way belongs to the State and is therefore not asked here.
    return [gate = state.gate, store = state.store.get(), owner = std::move(owner)] {
        return (gate ? gate->generation.load() : 0) == owner.generation && store::active_account_key(*store) == owner.account;
    };
}

// The check captures references to this call's arguments, which is sound only because the write
// happens within the call. A queued write needs raw_message_check instead.
void keep_raw_message(State& state, const RawMessageOwner& owner, std::string_view key, ByteView raw) {
    // A sign-out or an account change meanwhile: the message belongs to nobody current, and a row kept now
    // would outlive the wipe that came before it, or land under the account that came next.
    auto still_current = [&state, &owner] { return still_raw_message_owner(state, owner); };
    // A message not kept is fetched again next time.
    store::log_unwritten("kept message", store::cache_put_if(*state.store, owner.account, key, 200, {}, raw, still_current));
}

std::string raw_message_key(std::string_view account_id, std::string_view email_id) {
    // The account id has to be in the key, since email ids are built from folder, UIDVALIDITY and
    // UID and may be equal in two accounts.
    std::string key = "ext-raw:";
    key += account_id;
    key += ':';
    key += email_id;
    return key;
}

asio::awaitable<RawResult> fetch_raw_message(State& state, PrivateAccountEntry& entry, std::string email_id) {
    const std::string key = raw_message_key(entry.account.id, email_id);
    // Taken before the first suspension, so that any change during the fetch shows up when the
    // message is kept.
    const RawMessageOwner owner = raw_message_owner(state, entry);
    const std::string& account = owner.account;
    auto lookup = [&state, &account, &key] { return store::cache_get(*state.store, account, key); };
    // A kept message is served without touching the IMAP session at all.
    if (auto kept = co_await run_blocking_here(lookup)) co_return std::optional<Bytes>(std::move(kept->body));

    // The folder map translates the mailbox id inside the email id into a folder name. It is
    // filled here when no earlier call has done so. Of the two failure types only a PrivateError
    // is passed on; a refusal of the listing counts as "no such message".
    if (entry.folder_map.empty()) {
        auto listed = co_await list_private_mailboxes(state, entry);
        if (!listed) {
            if (auto* failure = std::get_if<PrivateError>(&listed.error())) co_return std::unexpected(std::move(*failure));
            co_return std::optional<Bytes>{};
        }
    }
    auto ref = parse_private_email_id(email_id);
    if (!ref) co_return std::optional<Bytes>{};
    auto folder = folder_name_of(entry.folder_map, ref->mailbox_id);
    if (!folder) co_return std::optional<Bytes>{};

    // The value on success is the folder's current UIDVALIDITY. A 0 there or in the id means it is
    // not known and skips the comparison below; 7 in the id against 9 now gives no message.
    auto selected = co_await select_private_folder(*state.store, entry, *folder);
    if (!selected) {
        if (auto* failure = std::get_if<PrivateError>(&selected.error())) co_return std::unexpected(std::move(*failure));
        co_return std::optional<Bytes>{};  // the server refused the folder: nothing to serve
    }
    // Under another UIDVALIDITY the UID may belong to a different message now.
    if (*selected != 0 && ref->uidvalidity != 0 && *selected != ref->uidvalidity) co_return std::optional<Bytes>{};

    auto session = co_await ensure_imap_session(*state.store, entry);
    if (!session) co_return std::unexpected(std::move(session.error()));
    // Answers for other UIDs (another client's changes, or a hostile server) are dropped as they come.
    auto asked = imap::fetches_of(std::vector<std::uint32_t>(1, ref->uid));
    auto done = co_await (*session)->run("UID FETCH " + std::to_string(ref->uid) + " (UID BODY.PEEK[])", 0, asked);
    if (!done) {
        const auto& f = done.error();
        // NO and BAD are answers of a working server that refuses the fetch, so there is simply no
        // message. Other kinds of failure are reported as an unreachable server.
        if (f.kind == imap::Failure::Kind::no || f.kind == imap::Failure::Kind::bad) co_return std::optional<Bytes>{};
        co_return std::unexpected(PrivateError{PrivateError::Kind::unreachable, cut_layer_text(f.text)});
    }
    for (const auto& r : done->untagged) {
        if (r.keyword != "FETCH" || r.data.empty() || r.data[0].kind != imap::Value::Kind::list) continue;
        const auto& items = r.data[0].items;
        std::optional<std::uint32_t> uid;
        // A pointer, so that an empty body can be told from a missing one.
        const std::string* body = nullptr;
        // The list alternates names and values, hence the step of 2; the bound i + 1 ignores a
        // last name without a value.
        for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
            if (items[i].is_atom("UID")) uid = items[i + 1].number();
            else if (items[i].is_body_section() && items[i + 1].kind == imap::Value::Kind::string)
                body = &items[i + 1].text;
        }
        // A FETCH the server sends of its own accord (flag changes) names another UID.
        if (!body || (uid && *uid != ref->uid)) continue;
        Bytes raw(body->begin(), body->end());
        // The write is awaited before raw is moved into the answer, because the lambda only refers
        // to it.
        auto keep = [&state, &owner, &key, &raw] { keep_raw_message(state, owner, key, ByteView(raw)); };
        co_await run_blocking_here(keep);
        co_return std::optional<Bytes>(std::move(raw));
    }
    // The command succeeded but brought no body for this UID, which is how a server answers for a
    // message that is gone.
    co_return std::optional<Bytes>{};
}

std::string part_content_type(const mime::MimePart& part) { return part.content_type; }

std::optional<MessagePart> extract_message_part(ByteView raw, std::size_t index) {
    auto message = mime::parse_mime_message(raw);
    // Indexes count from 0, so a message with 2 parts has parts 0 and 1. Content and name are
    // moved out, as the parsed message is local.
    if (!message || index >= message->parts.size()) return std::nullopt;
    auto& part = message->parts[index];
    return MessagePart{part_content_type(part), std::move(part.content), std::move(part.file_name)};
}

ApiResponse blob_response(std::string_view content_type, std::string_view file_name, Bytes data, bool inline_requested) {
    // Both the request and the type must agree. "image/png" asked for inline keeps its type;
    // "text/html" asked for inline is still sent as an attachment of type
    // application/octet-stream.
    const bool inline_shown = inline_requested && shown_inline(content_type);
    ApiResponse answer;
    answer.status = 200;
    answer.body = std::move(data);
    answer.headers = {
        {"content-type", inline_shown ? std::string(content_type) : std::string("application/octet-stream")},
        {"content-disposition", std::string(inline_shown ? "inline" : "attachment") + "; filename*=UTF-8''" +
                                    encode_file_name(file_name)},
        {"x-content-type-options", "nosniff"},
        {"content-security-policy", "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:"},
    };
    return answer;
}

asio::awaitable<std::expected<ApiResponse, PrivateError>> download_private_blob(State& state, PrivateAccountEntry& entry,
                                                                               std::string_view path_and_query) {
    std::string_view path = path_and_query.substr(0, path_and_query.find('?'));
    // The caller must have matched the "/api/blob/" prefix already, since remove_prefix does not
    // check the length.
    path.remove_prefix(std::string_view("/api/blob/").size());
    // The form parser serves as percent-decoder, with the path as the value of a made-up field:
    // "x=a%7E2" gives the id "a~2".
    auto pairs = parse_form("x=" + std::string(path));
    const std::string blob_id = pairs.empty() ? std::string() : pairs.front().second;
    const auto name = query_param(path_and_query, "name");
    const bool inline_requested = query_param(path_and_query, "inline").has_value();

    auto load = [&state, &blob_id] { return store::load_offline_blob(*state.store, blob_id); };
    if (auto upload = co_await run_blocking_here(load))
        co_return blob_response(upload->kind, name.value_or("Anhang"), std::move(upload->data), inline_requested);

    auto ref = split_part_blob_id(blob_id);
    auto raw = co_await fetch_raw_message(state, entry, ref.email_id);
    if (!raw) co_return std::unexpected(std::move(raw.error()));
    // Two levels of result: an error means the server could not be asked, an empty optional means
    // that there is no such message and becomes the not-found answer.
    if (!*raw) co_return not_found_response();
    // A whole message is never shown inline, whatever the request says.
    if (!ref.part) co_return blob_response("message/rfc822", name.value_or("Mail.eml"), std::move(**raw), false);
    auto part = extract_message_part(ByteView(**raw), *ref.part);
    if (!part) co_return not_found_response();
    // The name in the query wins over the part's own file name; "Anhang" is the last resort.
    std::string file = name ? *name : part->file_name.value_or("Anhang");
    co_return blob_response(part->content_type, file, std::move(part->content), inline_requested);
}

}  // namespace vn::bridge
