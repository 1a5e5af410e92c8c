/*
 * Carries out a JMAP Email/set call on an IMAP mailbox, entry by entry: all creates, then the
 * updates, then the destroys. An entry ends either with an outcome, which goes into the matching
 * list of the answer, or with a failure, which entry_failure turns into that entry's error or into
 * the end of the whole call. The batch object carries what later steps need: the ids and bytes of
 * created messages, and the committed flag, set once an append has or may have stored a message.
 * From then on a lost connection no longer ends the call, because repeating the call could store
 * the message twice.
 */
#include "bridge/private_changes.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bridge/private_blobs.h"
#include "bridge/private_email.h"
#include "common/ascii.h"
#include "common/runtime.h"
#include "secure/composer/compose.h"
#include "state/state.h"
#include "store/blobs.h"

namespace vn::bridge {

namespace {

constexpr const char* kUnknownId = "unbekannte Kennung";
constexpr const char* kUnknownFolder = "unbekannter Ordner";
constexpr const char* kUnknownTarget = "unbekannter Zielordner";

// How one entry ended: its "created"/"updated" value, or its SetError.
struct Outcome {
    // Decides which list of the answer receives the value: true for "created", "updated" or
    // "destroyed", false for its "not" counterpart. A lost connection is not an Outcome; it
    // travels as the error side of EntryResult.
    bool ok = false;
    json value;
};
using EntryResult = std::expected<Outcome, MethodFailure>;

Outcome failed(std::string_view type, std::string description) { return {false, set_error(type, std::move(description))}; }

// A list where a later mention of a flag takes it out of the opposite list.
void put_flag(std::vector<std::string>& into, std::vector<std::string>& other, const std::string& flag) {
    // Keeps the two lists disjoint and free of duplicates. Different keywords can shrink to the
    // same flag ("a b" and "ab" both give "ab"); if the first is set and the later one cleared,
    // only the removal is left.
    std::erase(other, flag);
    if (std::ranges::find(into, flag) == into.end()) into.push_back(flag);
}

std::string joined(const std::vector<std::string>& flags) {
    std::string text;
    for (const auto& f : flags) {
        if (!text.empty()) text += ' ';
        text += f;
    }
    return text;
}

// For commands of which only success matters: untagged answers are discarded, and a failure is
// converted to the form the entries pass on.
asio::awaitable<std::expected<void, MethodFailure>> run_command(ImapSession& session, std::string command) {
    auto done = co_await session.run(command);
    if (!done) co_return std::unexpected(imap_failure(done.error()));
    co_return std::expected<void, MethodFailure>{};
}

// Flags the message \Deleted and expunges that one UID.
asio::awaitable<std::expected<void, MethodFailure>> expunge_one(ImapSession& session, std::uint32_t uid) {
    // The order is essential, since UID EXPUNGE removes only messages that already carry \Deleted.
    // Naming the UID protects other messages in the folder with that flag, which a plain EXPUNGE
    // would remove as well.
    if (auto stored = co_await store_private_flags(session, uid, "+FLAGS.SILENT (\\Deleted)"); !stored) co_return stored;
    co_return co_await run_command(session, "UID EXPUNGE " + std::to_string(uid));
}

// The recipient addresses of a create object that the composed message leaves out (an address the
// header cannot hold).
std::vector<std::string> unwritten_recipients(const json& email) {
    // Asks the same reader, read_address_object, for each address that has an "email" text.
    // Addresses without such a text cannot be named and are not listed.
    std::vector<std::string> out;
    for (const char* key : {"to", "cc", "bcc"})
        if (const json* list = json_member(email, key, json::value_t::array))
            for (const auto& address : *list)
                if (const json* text = json_member(address, "email", json::value_t::string))
                    if (!secure::read_address_object(address)) out.push_back(text->get<std::string>());
    return out;
}

asio::awaitable<EntryResult> create_one(State& state, PrivateAccountEntry& entry, PrivateBatch& batch,
                                        const std::string& creation_id, const json& email) {
    // All attachments are read before composing and thus before anything is written, so a
    // connection lost here leaves no message behind.
    secure::AttachmentBlobs blobs;
    if (const json* attachments = json_member(email, "attachments", json::value_t::array))
        for (const auto& attachment : *attachments) {
            const json* blob_id = json_member(attachment, "blobId", json::value_t::string);
            if (!blob_id) continue;
            auto bytes = co_await read_attachment_blob(state, entry, blob_id->get<std::string>());
            if (!bytes) co_return std::unexpected(std::move(bytes.error()));
            // A blob that is not found gets no row in the map; it is left to compose_message to
            // deal with the gap.
            if (*bytes) blobs[blob_id->get<std::string>()] = std::move(**bytes);
        }
    auto composed = secure::compose_message(email, blobs);
    // A message that cannot be composed fails this entry alone; the batch goes on.
    if (!composed) co_return failed("invalidProperties", composed.error().message);

    // An append goes into one folder, so only the first mailbox id counts. If that id is missing
    // or unknown, the first folder with the role "drafts" is taken, and after that INBOX, a name
    // that IMAP reserves on every server.
    std::optional<std::string> folder;
    if (const json* mailboxes = json_member(email, "mailboxIds", json::value_t::object); mailboxes && !mailboxes->empty())
        folder = folder_name_of(entry.folder_map, mailboxes->begin().key());
    if (!folder)
        for (const auto& [id, record] : entry.folder_map)
            if (record.role == "drafts") {
                folder = record.folder_name;
                break;
            }
    if (!folder) folder = "INBOX";
    // A null value stands in for missing keywords and gives the empty flag list "()".
    static const json kNone;
    const json* keywords = json_member(email, "keywords", json::value_t::object);
    std::string flags = keywords_to_flags(keywords ? *keywords : kNone);

    auto id = co_await append_private_message(state, entry, batch, *folder, flags, *composed);
    if (!id) co_return std::unexpected(std::move(id.error()));
    // Has to be built before the next lines move the composed bytes into the batch, because size
    // and thread id are read from them. The blob id equals the email id, as an id without a part
    // index means the whole message.
    json created{{"blobId", *id}, {"id", *id}, {"size", composed->size()}, {"threadId", created_thread_id(*id, *folder, *composed)}};
    // Lets a later update in this batch refer to the message by its creation id.
    batch.created_ids[creation_id] = *id;
    batch.created_messages[*id] = std::move(*composed);
    if (auto unusable = unwritten_recipients(email); !unusable.empty()) batch.unusable_recipients[*id] = std::move(unusable);
    co_return Outcome{true, std::move(created)};
}

// Works in three steps: find the message, read the whole patch into plain variables, then send the
// commands. A patch is therefore fully sorted out before the first change reaches the server.
asio::awaitable<EntryResult> update_one(State& state, PrivateAccountEntry& entry, const std::string& id, const json& patch) {
    auto ref = parse_private_email_id(id);
    if (!ref) co_return failed("serverFail", kUnknownId);
    auto folder = folder_name_of(entry.folder_map, ref->mailbox_id);
    if (!folder) co_return failed("serverFail", kUnknownFolder);
    auto selected = co_await select_private_folder(*state.store, entry, *folder);
    if (!selected) co_return std::unexpected(std::move(selected.error()));
    // Under another UIDVALIDITY the UID may belong to a different message now.
    if (*selected != 0 && ref->uidvalidity != 0 && *selected != ref->uidvalidity) co_return Outcome{false, set_error("notFound")};

    std::vector<std::string> add, remove;
    std::optional<std::string> replacement, target;
    if (patch.is_object())
        for (const auto& [name, value] : patch.items()) {
            std::string_view n = name;
            if (n.starts_with("keywords/")) {
                // The 9 is the length of "keywords/", so "keywords/$seen" gives "\Seen". A keyword
                // with no usable character left gives an empty flag and is skipped.
                std::string flag = keyword_to_imap_flag(n.substr(9));
                if (flag.empty()) continue;
                // Only the value true sets a flag; null, which JMAP uses for removal, and any
                // other value clear it.
                if (value == true) put_flag(add, remove, flag);
                else put_flag(remove, add, flag);
            } else if (n.starts_with("mailboxIds/")) {
                // A removal from a mailbox needs no action of its own: the message lies in one
                // folder, and moving it to the target takes it out of the old one.
                if (value == true) target = std::string(n.substr(11));
            } else if (n == "mailboxIds") {
                // A full list replaces any target read so far. With the message in "A",
                // {"A":true,"B":true} picks "B", while {"A":true} leaves no target and the message
                // stays.
                target.reset();
                if (value.is_object())
                    for (const auto& [mailbox, ignored] : value.items())
                        if (mailbox != ref->mailbox_id) {
                            target = mailbox;
                            break;
                        }
            } else if (n == "keywords") {
                // The result is already in parentheses. A value that is not an object gives "()",
                // which clears the flags.
                replacement = keywords_to_flags(value);
            }
        }

    auto session = co_await ensure_imap_session(*state.store, entry);
    if (!session) co_return std::unexpected(std::move(session.error()));
    ImapSession& imap = **session;
    // The full replacement goes first; the single additions and removals would be wiped out by it
    // if they came earlier.
    if (replacement)
        if (auto r = co_await store_private_flags(imap, ref->uid, "FLAGS.SILENT " + *replacement); !r) co_return std::unexpected(r.error());
    if (!add.empty())
        if (auto r = co_await store_private_flags(imap, ref->uid, "+FLAGS.SILENT (" + joined(add) + ")"); !r)
            co_return std::unexpected(r.error());
    if (!remove.empty())
        if (auto r = co_await store_private_flags(imap, ref->uid, "-FLAGS.SILENT (" + joined(remove) + ")"); !r)
            co_return std::unexpected(r.error());

    // Moving comes last, because afterwards the UID no longer names the message in the selected
    // folder and no flag could be stored on it.
    if (target && *target != ref->mailbox_id) {
        auto destination = entry.folder_map.find(*target);
        if (destination == entry.folder_map.end()) co_return failed("serverFail", kUnknownTarget);
        // Quoting can fail for a folder name. MOVE is then not tried, and the quoting error is
        // reported below.
        auto quoted = imap::quote(destination->second.folder_name);
        const std::string uid = std::to_string(ref->uid);
        bool moved = false;
        if (quoted) {
            auto move = co_await imap.run("UID MOVE " + uid + " " + *quoted);
            moved = move.has_value();
        }
        // Without MOVE (or with a refused one) the message is copied and the original expunged.
        if (!moved) {
            if (!quoted) co_return std::unexpected(imap_failure(quoted.error()));
            // The original is expunged only after the copy has succeeded, so a refused COPY leaves
            // the message where it was.
            if (auto r = co_await run_command(imap, "UID COPY " + uid + " " + *quoted); !r) co_return std::unexpected(r.error());
            if (auto r = co_await expunge_one(imap, ref->uid); !r) co_return std::unexpected(r.error());
        }
    }
    // Null is JMAP's value for an update in which the server changed nothing beyond the request.
    co_return Outcome{true, json(nullptr)};
}

asio::awaitable<EntryResult> destroy_one(State& state, PrivateAccountEntry& entry, const std::string& id) {
    auto ref = parse_private_email_id(id);
    // An id that cannot be resolved is "notFound" here, whereas update_one reports the same case
    // as "serverFail".
    if (!ref) co_return failed("notFound", kUnknownId);
    auto folder = folder_name_of(entry.folder_map, ref->mailbox_id);
    if (!folder) co_return failed("notFound", kUnknownFolder);
    auto selected = co_await select_private_folder(*state.store, entry, *folder);
    if (!selected) co_return std::unexpected(std::move(selected.error()));
    // A message that merely inherited the UID under a new UIDVALIDITY is never expunged.
    if (*selected != 0 && ref->uidvalidity != 0 && *selected != ref->uidvalidity) co_return Outcome{false, set_error("notFound")};
    auto session = co_await ensure_imap_session(*state.store, entry);
    if (!session) co_return std::unexpected(std::move(session.error()));
    if (auto r = co_await expunge_one(**session, ref->uid); !r) co_return std::unexpected(r.error());
    // The value stays unused, since "destroyed" lists only the ids.
    co_return Outcome{true, json()};
}

}  // namespace

std::string format_rfc3339(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // floor rounds towards the past, also before 1970, where a plain cast would round towards
    // zero; fractions of a second are dropped. 90061 seconds after the epoch are day 1 plus 3661
    // seconds and give "1970-01-02T01:01:01Z".
    auto seconds_point = floor<seconds>(t);
    auto day_point = floor<days>(seconds_point);
    year_month_day date{day_point};
    hh_mm_ss time{seconds_point - day_point};
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()), unsigned(date.month()),
                  unsigned(date.day()), int(time.hours().count()), int(time.minutes().count()), int(time.seconds().count()));
    return buffer;
}

// The four JMAP keywords with an IMAP system flag are matched exactly; all others become plain
// IMAP keywords. May return an empty string, which callers have to skip.
std::string keyword_to_imap_flag(std::string_view keyword) {
    if (keyword == "$seen") return "\\Seen";
    if (keyword == "$draft") return "\\Draft";
    if (keyword == "$flagged") return "\\Flagged";
    if (keyword == "$answered") return "\\Answered";
    std::string flag;
    for (char c : keyword) {
        auto u = static_cast<unsigned char>(c);
        // Spaces, control characters and bytes outside ASCII are dropped, as are the characters
        // below that an IMAP flag cannot hold. "my tag(1)" becomes "mytag1". Without this, a
        // keyword holding a line break could end the command early.
        if (u < 0x21 || u > 0x7E) continue;
        if (std::string_view("(){%*\"\\]").find(c) != std::string_view::npos) continue;
        flag += c;
    }
    return flag;
}

std::string keywords_to_flags(const json& keywords) {
    std::vector<std::string> flags;
    if (keywords.is_object())
        for (const auto& [name, value] : keywords.items())
            if (value == true)
                if (auto flag = keyword_to_imap_flag(name); !flag.empty()) flags.push_back(std::move(flag));
    return "(" + joined(flags) + ")";
}

// Acts on the folder selected in this session, so the caller must have selected the right one. The
// operation is sent as it stands and is only a view, so its flags must already be converted and
// its text must live until the call is awaited.
asio::awaitable<std::expected<void, MethodFailure>> store_private_flags(ImapSession& session, std::uint32_t uid,
                                                                        std::string_view operation) {
    co_return co_await run_command(session, "UID STORE " + std::to_string(uid) + " " + std::string(operation));
}

asio::awaitable<std::expected<std::optional<Bytes>, MethodFailure>> read_attachment_blob(State& state,
                                                                                         PrivateAccountEntry& entry,
                                                                                         std::string blob_id) {
    // Uploads come first, as in a download; only an id without an upload is taken for a message or
    // one of its parts.
    auto load = [&state, &blob_id] { return store::load_offline_blob(*state.store, blob_id); };
    auto upload = co_await run_blocking_here(load);
    if (upload) co_return std::optional<Bytes>(std::move(upload->data));
    auto ref = split_part_blob_id(blob_id);
    auto raw = co_await fetch_raw_message(state, entry, ref.email_id);
    if (!raw) co_return std::unexpected(std::move(raw.error()));
    // Covers two cases at once: no such message gives an empty optional, and an id without a part
    // index gives the whole message.
    if (!*raw || !ref.part) co_return std::move(*raw);
    auto part = extract_message_part(**raw, *ref.part);
    // A missing part is an absent blob, not a failure, so create_one can carry on.
    if (!part) co_return std::optional<Bytes>();
    co_return std::optional<Bytes>(std::move(part->content));
}

asio::awaitable<std::expected<std::string, MethodFailure>> append_private_message(State& state, PrivateAccountEntry& entry,
                                                                                  PrivateBatch& batch, std::string folder,
                                                                                  std::string flags, ByteView message) {
    // Selecting first supplies the UIDVALIDITY for the id built at the end and lets the UID SEARCH
    // there look in the right folder. The message is only a view; the caller's bytes must stay
    // alive until this coroutine ends.
    auto selected = co_await select_private_folder(*state.store, entry, folder);
    if (!selected) co_return std::unexpected(std::move(selected.error()));
    auto session = co_await ensure_imap_session(*state.store, entry);
    if (!session) co_return std::unexpected(std::move(session.error()));
    ImapSession& imap = **session;
    auto quoted = imap::quote(folder);
    if (!quoted) co_return std::unexpected(imap_failure(quoted.error()));

    // Asked before the append, so that the answer is a lower bound for the UID the new message
    // will get. If the server leaves it out, the bound stays at 1 and the later search covers the
    // whole folder.
    auto status = co_await imap.run("STATUS " + *quoted + " (UIDNEXT)");
    if (!status) co_return std::unexpected(imap_failure(status.error()));
    std::uint32_t uidnext = 1;
    for (const auto& r : status->untagged) {
        if (r.keyword != "STATUS" || r.data.size() < 2 || r.data[1].kind != imap::Value::Kind::list) continue;
        const auto& items = r.data[1].items;
        // The status list alternates names and numbers, for example UIDNEXT 43; a number that
        // cannot be read keeps the default.
        for (std::size_t i = 0; i + 1 < items.size(); i += 2)
            if (items[i].is_atom("UIDNEXT"))
                if (auto n = items[i + 1].number()) uidnext = *n;
        break;
    }

    // The flags are already a list in parentheses, so the argument reads like "Drafts" (\Draft
    // \Seen) with the folder name in quotes.
    auto appended = co_await imap.append(*quoted + " " + flags, as_chars(message));
    if (!appended) {
        using Kind = imap::Failure::Kind;
        // For a refusal by the server (no, bad) or a failed check of the command (validate)
        // nothing was stored, so the batch stays uncommitted.
        const auto kind = appended.error().kind;
        // Once the literal may have reached the server, the message may be stored: nothing may repeat it.
        if (kind != Kind::no && kind != Kind::bad && kind != Kind::validate) {
            batch.committed = true;
            // The connection may have stopped in the middle of the literal; dropping it makes the
            // next entry open a fresh one.
            entry.session.reset();
        }
        // Handed on as a MethodError on purpose: entry_failure then records it for this entry and
        // does not end the call.
        co_return std::unexpected(MethodError{"serverFail", appended.error().text});
    }
    // Set before the lookups below, since they can fail although the message is already stored.
    batch.committed = true;
    // A server with UIDPLUS names the new UID in its answer, which makes the search unnecessary.
    if (auto uid = imap::append_uid(appended->done)) co_return private_email_id(folder, uid->uidvalidity, uid->uid);

    // Gives the server the chance to announce the new message in the selected folder before it is
    // searched for.
    if (auto r = co_await run_command(imap, "NOOP"); !r) co_return std::unexpected(r.error());
    auto found = co_await imap.run("UID SEARCH UID " + std::to_string(uidnext) + ":*");
    if (!found) co_return std::unexpected(imap_failure(found.error()));
    // With UIDNEXT 43 the search is "43:*" and normally finds 43. The largest number is taken
    // because the order of the results is not relied on; if there is none, the announced UIDNEXT
    // itself becomes the UID.
    std::optional<std::uint32_t> largest;
    for (const auto& r : found->untagged)
        if (r.keyword == "SEARCH")
            for (const auto& v : r.data)
                if (auto n = v.number(); n && (!largest || *n > *largest)) largest = n;
    co_return private_email_id(folder, *selected, largest.value_or(uidnext));
}

namespace {

// The header fields a thread id comes from (Message-ID, References, In-Reply-To), each with its folded
// lines, then the blank line; empty when the header block has none of them.
std::string thread_fields(ByteView message) {
    const std::string_view text = as_chars(message);
    std::string out;
    // Remembers the decision of the last field name, so that folded lines share the fate of their
    // field.
    bool keep = false;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t feed = text.find('\n', start);
        // Includes the line feed, so each step moves forward by at least one byte and line is
        // never empty; a last line without a feed ends at the end of the text.
        std::size_t next = feed == std::string_view::npos ? text.size() : feed + 1;
        std::string_view line = text.substr(start, next - start);
        if (line == "\n" || line == "\r\n") break;
        // A line that starts with a space or tab continues the field above and leaves keep alone.
        // For "References: <a>" followed by " <b>", both lines are kept; a "Subject:" line then
        // switches keep off.
        if (line.front() != ' ' && line.front() != '\t') {
            std::string_view name = line.substr(0, line.find(':'));
            keep = ascii_iequals(name, "Message-ID") || ascii_iequals(name, "References") || ascii_iequals(name, "In-Reply-To");
        }
        if (keep) out += line;
        start = next;
    }
    // The blank line closes the header block, so the extract can be parsed as a message of its
    // own.
    if (!out.empty()) out += "\r\n";
    return out;
}

}  // namespace

std::string created_thread_id(const std::string& email_id, const std::string& folder, ByteView message) {
    // A message with thousands of recipients is not parsed whole for three header fields.
    std::string fields = thread_fields(message);
    // Without any of the three fields the whole message is used. The size passed below is that of
    // the full message in either case.
    ByteView source = fields.empty() ? message : as_bytes(fields);
    ImapMessageData data{email_id, folder, {}, std::nullopt, message.size(), Bytes(source.begin(), source.end())};
    // Restricts the conversion to the one property needed here.
    static const json kThreadOnly = json::array({"threadId"});
    json email = imap_to_jmap_email(data, &kThreadOnly);
    if (auto it = email.find("threadId"); it != email.end() && it->is_string()) return it->get<std::string>();
    // With no thread id to be had, the message forms a thread of its own under its email id.
    return email_id;
}

// Sorts failures into two groups: a SetError as value lets the call go on with the next entry, an
// error ends it.
std::expected<json, PrivateError> entry_failure(PrivateBatch& batch, PrivateAccountEntry& entry, MethodFailure failure) {
    if (auto* refused = std::get_if<MethodError>(&failure)) return set_error("serverFail", refused->description);
    auto& error = std::get<PrivateError>(failure);
    // While nothing has been appended, a lost connection ends the call, which can still be
    // repeated without doubling a message.
    if (!batch.committed) return std::unexpected(std::move(error));
    // The message is stored or may be, so the failure stays with this entry. Resetting the session
    // makes the next entry connect anew and not reuse the broken one.
    entry.session.reset();
    return set_error("serverFail", error.text);
}

asio::awaitable<MethodResult> set_private_emails(State& state, PrivateAccountEntry& entry, const json& arguments,
                                                 PrivateBatch& batch) {
    // The entries look up folder names in this map, so it has to be filled before the first of
    // them.
    if (entry.folder_map.empty())
        if (auto listed = co_await list_private_mailboxes(state, entry); !listed) co_return as_method_result(std::move(listed.error()));

    // Gathered locally and put into the answer at the end; when a failure ends the call, what was
    // collected here is not returned.
    json created = json::object(), not_created = json::object(), updated = json::object(), not_updated = json::object(),
         destroyed = json::array(), not_destroyed = json::object();

    // Creates run first because the updates may refer to their results.
    if (const json* create = json_member(arguments, "create", json::value_t::object))
        for (const auto& [creation_id, email] : create->items()) {
            auto outcome = co_await create_one(state, entry, batch, creation_id, email);
            if (!outcome) {
                auto error = entry_failure(batch, entry, std::move(outcome.error()));
                if (!error) co_return std::unexpected(std::move(error.error()));
                not_created[creation_id] = std::move(*error);
            } else {
                (outcome->ok ? created : not_created)[creation_id] = std::move(outcome->value);
            }
        }

    if (const json* update = json_member(arguments, "update", json::value_t::object))
        for (const auto& [key, patch] : update->items()) {
            // "#d" (or "d") names the message this batch created for "d".
            auto plain = key.find_first_not_of('#');
            // A key that is empty or consists only of "#" has no position to cut at; the empty
            // string takes its place, since substr with npos would throw.
            auto made = batch.created_ids.find(plain == std::string::npos ? std::string() : key.substr(plain));
            // The answer uses the real id: if "d" was created as "M1", an update for "#d" is
            // reported under "M1". A key that names no creation is taken as an email id.
            const std::string id = made != batch.created_ids.end() ? made->second : key;
            auto outcome = co_await update_one(state, entry, id, patch);
            if (!outcome) {
                auto error = entry_failure(batch, entry, std::move(outcome.error()));
                if (!error) co_return std::unexpected(std::move(error.error()));
                not_updated[id] = std::move(*error);
            } else {
                (outcome->ok ? updated : not_updated)[id] = std::move(outcome->value);
            }
        }

    if (const json* destroy = json_member(arguments, "destroy", json::value_t::array))
        for (const auto& element : *destroy) {
            // An element that is not a string has no id to report under and is passed over.
            if (!element.is_string()) continue;
            const std::string id = element.get<std::string>();
            auto outcome = co_await destroy_one(state, entry, id);
            if (!outcome) {
                auto error = entry_failure(batch, entry, std::move(outcome.error()));
                if (!error) co_return std::unexpected(std::move(error.error()));
                not_destroyed[id] = std::move(*error);
            } else if (outcome->ok) {
                destroyed.push_back(id);
            } else {
                not_destroyed[id] = std::move(outcome->value);
            }
        }

    // Both states are the constant "1", so a client cannot tell from them that something has
    // changed; only the lists show it.
    co_return json{{"accountId", entry.account.id},         {"created", std::move(created)},
                   {"destroyed", std::move(destroyed)},     {"newState", "1"},
                   {"notCreated", std::move(not_created)},  {"notDestroyed", std::move(not_destroyed)},
                   {"notUpdated", std::move(not_updated)},  {"oldState", "1"},
                   {"updated", std::move(updated)}};
}

}  // namespace vn::bridge
