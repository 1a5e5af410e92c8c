/*
 * Runs one IMAP session over a byte stream, one command at a time. Each command becomes a tagged
 * line with a single deadline, and command() sends it and then loops over read() until the
 * completion with that tag arrives. read() lets the framer find the end of a response in the
 * shared buffer before the parser sees it, so bytes beyond that response stay for the next call.
 * settle() turns a failure that leaves the stream's position unknown into a broken session, which
 * refuses later commands. For a TLS upgrade the stream is taken out and replaced, with no command
 * in between.
 */
#include "bridge/imap/client.h"

#include <algorithm>
#include <cstring>

#include <asio/use_awaitable.hpp>

#include "common/encoding.h"

namespace vn::bridge::imap {

namespace {

std::unexpected<Failure> failure(Failure::Kind kind, std::string text) {
    return std::unexpected(Failure{kind, std::move(text)});
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Goes through Value::number, so a word of a response code obeys the same rule as a parsed atom:
// digits only, at most ten of them, up to 4294967295. Other text gives none.
std::optional<std::uint32_t> to_u32(std::string_view s) {
    Value v;
    v.text = std::string(s);
    return v.number();
}

// Runs of spaces count as one separator: "a  b" gives "a" and "b". The views point into the
// caller's text, which has to outlive them.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        auto sp = s.find(' ');
        if (sp != 0) out.push_back(s.substr(0, sp));
        if (sp == std::string_view::npos) break;
        s.remove_prefix(sp + 1);
    }
    return out;
}

// The server's words of a status response, with its response code.
std::string server_text(const Response& r) {
    // A code TRYCREATE without arguments and the text "No such mailbox" give "[TRYCREATE] No such
    // mailbox".
    std::string out;
    if (r.code) {
        out = "[" + r.code->name;
        if (!r.code->args.empty()) out += " " + r.code->args;
        out += "]";
        if (!r.text.empty()) out += " ";
    }
    return out + r.text;
}

// Items that are strings, lists or NIL are left out, since a flag is an atom.
std::vector<std::string> flag_list(const Value& v) {
    std::vector<std::string> out;
    for (const auto& item : v.items)
        if (item.kind == Value::Kind::atom) out.push_back(item.text);
    return out;
}

}  // namespace

ImapResult<std::string> quote(std::string_view text) {
    // IMAP ends a command line at a line break even inside quotes, so the text cannot be carried
    // in this form and escaping would not help.
    if (has_line_break(text)) return failure(Failure::Kind::validate, "validate: text holds a line break");
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        // The text a"b\c becomes "a\"b\\c", outer quotes included.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// The comparison is exact. The parser puts code names in upper case, so `name` has to be given in
// upper case too. Words after the first are ignored.
std::optional<std::uint32_t> code_number(const Response& r, std::string_view name) {
    if (!r.code || r.code->name != name) return std::nullopt;
    auto w = words(r.code->args);
    if (w.empty()) return std::nullopt;
    return to_u32(w[0]);
}

// Exactly two numbers are accepted. A UID set such as 3955:3957 in second place is no number and
// gives none.
std::optional<AppendUid> append_uid(const Response& r) {
    if (!r.code || r.code->name != "APPENDUID") return std::nullopt;
    auto w = words(r.code->args);
    if (w.size() != 2) return std::nullopt;
    auto v = to_u32(w[0]), u = to_u32(w[1]);
    if (!v || !u) return std::nullopt;
    return AppendUid{*v, *u};
}

// Only the UID validity is checked as a number; the two sets are copied as text and left for the
// caller to read.
std::optional<CopyUid> copy_uid(const Response& r) {
    if (!r.code || r.code->name != "COPYUID") return std::nullopt;
    auto w = words(r.code->args);
    if (w.size() != 3) return std::nullopt;
    auto v = to_u32(w[0]);
    if (!v) return std::nullopt;
    return CopyUid{*v, std::string(w[1]), std::string(w[2])};
}

// The items of a FETCH list alternate between name and value, so stepping by two compares names
// only. In (FLAGS (\Seen) UID 7) the name at index 2 matches and index 3 gives 7. A last name
// without a value is not looked at.
std::optional<std::uint32_t> fetch_uid(const Response& r) {
    if (r.keyword != "FETCH" || r.data.empty() || r.data[0].kind != Value::Kind::list) return std::nullopt;
    const auto& items = r.data[0].items;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2)
        if (items[i].is_atom("UID")) return items[i + 1].number();
    return std::nullopt;
}

// Sorting once lets each arriving response be looked up by binary search; duplicates do no harm. A
// FETCH without a UID is dropped, and an empty list drops every FETCH.
Keep fetches_of(std::vector<std::uint32_t> uids) {
    std::ranges::sort(uids);
    return [uids = std::move(uids)](const Response& r) {
        if (r.keyword != "FETCH") return true;
        auto uid = fetch_uid(r);
        return uid && std::ranges::binary_search(uids, *uid);
    };
}

Client::Client(NetStream stream, Timing timing, Limits limits)
    : stream_(std::move(stream)), timing_(timing), limits_(limits) {}

std::chrono::milliseconds Client::allowance(std::uint64_t bytes) const {
    // A rate of zero counts as one byte a second, which keeps the divisions below defined.
    const std::uint64_t rate = std::max<std::uint64_t>(timing_.bytes_per_second, 1);
    // Whole seconds and the remainder are worked out apart, so that the remainder keeps its
    // milliseconds. At 65536 bytes a second, 100000 bytes give 1000 ms plus 34464 * 1000 / 65536 =
    // 525 ms, together 1525 ms. The cap of 2^40 ms keeps the cast to a signed number in range.
    const std::uint64_t ms = std::min<std::uint64_t>(bytes / rate * 1000 + bytes % rate * 1000 / rate, std::uint64_t(1) << 40);
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// The ceiling can only bring the deadline forward. It is read once here, so a ceiling set while a
// command runs does not reach that command.
SteadyTime Client::deadline_for(std::uint64_t bytes) const {
    auto deadline = stream_.time().now() + timing_.total + allowance(bytes);
    if (ceiling_ && *ceiling_ < deadline) deadline = *ceiling_;
    return deadline;
}

// The quiet time only moves later. After a large APPEND message the short closing line break would
// otherwise replace the long wait the message earned with a brief one.
asio::awaitable<ImapResult<void>> Client::send(std::string_view bytes, SteadyTime deadline) {
    auto w = co_await stream_.write_all(bytes.data(), bytes.size(), deadline);
    if (!w) co_return failure(Failure::Kind::io, "io: " + net_error_text(w.error()));
    // What was sent may still wait in the buffers on its way: the server reading it is silent meanwhile.
    quiet_until_ = std::max(quiet_until_, stream_.time().now() + timing_.idle + allowance(bytes.size()));
    co_return ImapResult<void>{};
}

// Gives one whole response or a failure, and leaves broken_ to its callers. The silence limit
// starts anew with each read from the stream, while `deadline` bounds all of them together.
asio::awaitable<ImapResult<Response>> Client::read(SteadyTime deadline) {
    for (;;) {
        // The view is made anew on each turn, because appending or erasing below can move the
        // buffer's bytes.
        std::string_view pending = std::string_view(buffer_).substr(head_);
        if (!pending.empty()) {
            // The framer resumes where it stopped on the previous turn, so bytes that came earlier
            // are not searched again. Zero means that the response is not complete yet.
            auto end = framer_.scan(pending);
            if (!end) co_return failure(Failure::Kind::parse, "parse: " + end.error());
            if (*end > 0) {
                // The whole response is there: it is parsed once.
                auto p = parse_response(pending.substr(0, *end), limits_);
                if (!p) co_return failure(Failure::Kind::parse, "parse: " + p.error());
                // The framer found an end but the parser wants more bytes: the two disagree about
                // the response, and reading on could not settle it.
                if (!p->response) co_return failure(Failure::Kind::parse, "parse: response ends early");
                head_ += p->consumed;
                last_size_ = p->consumed;
                // The framer's offsets count from the start of a response, so they have to go back
                // to zero before the next one is scanned.
                framer_.reset();
                if (head_ == buffer_.size()) {
                    buffer_.clear();
                    head_ = 0;
                    // A large answer's room is not kept for the session's life.
                    if (buffer_.capacity() > kChunk * 16) buffer_.shrink_to_fit();
                }
                co_return std::move(*p->response);
            }
        }
        // What was read already goes; the framer counts from the response's start, so its place holds.
        if (head_ > 0 && head_ >= buffer_.size() / 2) {
            // Waiting until at least half the buffer is read keeps copying in proportion: with 600
            // of 1000 bytes read, 400 are moved to drop 600.
            buffer_.erase(0, head_);
            head_ = 0;
        }
        // The later of the two times applies, so a server still taking in a large send is not cut
        // off by the plain silence limit. The command's deadline caps both.
        const auto idle = std::max(stream_.time().now() + timing_.idle, quiet_until_);
        // A server that sends one byte at a time costs one byte of copying per read, never a chunk.
        if (!chunk_) chunk_ = std::make_unique<char[]>(kChunk);
        auto n = co_await stream_.read_some(chunk_.get(), kChunk, std::min(idle, deadline));
        if (n) buffer_.append(chunk_.get(), *n);
        if (!n) {
            // An end of stream between two responses is reported as closed, one in the middle of a
            // response as io. The text is the same, so only the kind tells them apart.
            if (n.error() == asio::error::eof)
                co_return failure(buffer_.size() == head_ ? Failure::Kind::closed : Failure::Kind::io, "io: connection closed");
            co_return failure(Failure::Kind::io, "io: " + net_error_text(n.error()));
        }
    }
}

// This path bypasses settle(), so it marks the session broken itself, for a timeout as well. The
// ceiling does not apply here, but the silence limit does.
asio::awaitable<ImapResult<Response>> Client::read_response(std::chrono::milliseconds limit) {
    auto r = co_await read(stream_.time().now() + limit);
    if (!r) broken_ = true;
    co_return r;
}

// The loop shared by run, authenticate and append. It reports failures without marking the
// session, so callers have to pass its result through settle().
asio::awaitable<ImapResult<CommandResult>> Client::command(std::string line, SteadyTime deadline, const Keep& keep,
                                                           const OnContinue& on_continue, const Take& take) {
    if (broken_) co_return failure(Failure::Kind::io, "io: connection no longer usable");
    const std::string tag = line.substr(0, line.find(' '));
    if (auto s = co_await send(line, deadline); !s) co_return std::unexpected(s.error());
    CommandResult result;
    std::uint64_t kept = 0;
    for (;;) {
        auto r = co_await read(deadline);
        if (!r) co_return std::unexpected(r.error());
        switch (r->type) {
        case Response::Type::untagged:
            // This leaves the switch, not the loop: the response is dropped before its size is
            // added.
            if (keep && !keep(*r)) break;
            kept += last_size_;
            // The sum is of bytes on the wire and is checked before the response is handed on, so
            // `take` does not see the one that crosses the bound.
            if (kept > limits_.kept) co_return failure(Failure::Kind::parse, "parse: answer too large");
            if (take) take(std::move(*r));
            else result.untagged.push_back(std::move(*r));
            break;
        case Response::Type::continuation:
            if (!on_continue) co_return failure(Failure::Kind::parse, "parse: unexpected continuation request");
            if (auto c = co_await on_continue(*r); !c) co_return std::unexpected(c.error());
            break;
        case Response::Type::tagged:
            // Commands do not overlap, so another tag means that the stream is out of step with
            // this client.
            if (r->tag != tag) co_return failure(Failure::Kind::parse, "parse: completion with an unknown tag");
            result.done = std::move(*r);
            co_return completion(std::move(result));
        }
    }
}

// After NO or BAD the answer was read to its end and the next command can follow. After io, closed
// or parse the position in the stream is unknown.
ImapResult<CommandResult> Client::settle(ImapResult<CommandResult> result) {
    if (!result) {
        auto kind = result.error().kind;
        if (kind == Failure::Kind::io || kind == Failure::Kind::closed || kind == Failure::Kind::parse) broken_ = true;
    }
    return result;
}

// The parser accepts no tagged status but OK, NO and BAD, so what is left here is OK. On NO and
// BAD the untagged responses collected so far are lost.
ImapResult<CommandResult> Client::completion(CommandResult result) {
    if (result.done.status == "NO") return failure(Failure::Kind::no, "no response: " + server_text(result.done));
    if (result.done.status == "BAD") return failure(Failure::Kind::bad, "bad response: " + server_text(result.done));
    return result;
}

asio::awaitable<ImapResult<CommandResult>> Client::run(std::string_view command_line, std::uint64_t expected, Keep keep) {
    co_return co_await run(command_line, expected, std::move(keep), Take{});
}

asio::awaitable<ImapResult<CommandResult>> Client::run(std::string_view command_line, std::uint64_t expected, Keep keep,
                                                       Take take) {
    if (has_line_break(command_line)) co_return failure(Failure::Kind::validate, "validate: command line holds a line break");
    // The counter rises before it is used, giving a1, a2 and so on. A refused line uses up no tag.
    std::string line = "a" + std::to_string(++counter_) + " " + std::string(command_line) + "\r\n";
    auto deadline = deadline_for(line.size() + expected);
    // No continuation handler is passed, so a "+" from the server fails the command and breaks the
    // session.
    co_return settle(co_await command(std::move(line), deadline, keep, {}, take));
}

asio::awaitable<ImapResult<CommandResult>> Client::authenticate(std::string_view mechanism, Responder respond) {
    if (has_line_break(mechanism)) co_return failure(Failure::Kind::validate, "validate: command line holds a line break");
    std::string line = "a" + std::to_string(++counter_) + " AUTHENTICATE " + std::string(mechanism) + "\r\n";
    auto deadline = deadline_for(line.size());
    unsigned index = 0;
    // The handler refers to `deadline`, `index` and `respond` in this coroutine's frame, which
    // lives until command() has finished. All rounds share the one deadline.
    co_return settle(co_await command(std::move(line), deadline, {}, [&](const Response& r) -> asio::awaitable<ImapResult<void>> {
        auto challenge = base64_decode(r.text);
        if (!challenge) co_return failure(Failure::Kind::parse, "parse: continuation is not Base64");
        // The challenge is a view of a local buffer, valid only during the call to `respond`. The
        // index starts at 0.
        std::string answer = respond(std::string_view(reinterpret_cast<const char*>(challenge->data()), challenge->size()), index++);
        co_return co_await send(base64_encode(answer) + "\r\n", deadline);
    }));
}

asio::awaitable<ImapResult<CommandResult>> Client::append(std::string_view arguments, std::string_view message) {
    if (has_line_break(arguments)) co_return failure(Failure::Kind::validate, "validate: command line holds a line break");
    std::string line = "a" + std::to_string(++counter_) + " APPEND " + std::string(arguments) + " {" +
                       std::to_string(message.size()) + "}\r\n";
    // The message counts towards the time limit from the start, though it is sent only once the
    // server asks for it. Its view has to stay valid until then.
    auto deadline = deadline_for(line.size() + message.size());
    bool sent = false;
    co_return settle(co_await command(std::move(line), deadline, {}, [&](const Response&) -> asio::awaitable<ImapResult<void>> {
        // One literal was announced, so one continuation is due. A second would otherwise send the
        // message again as if it were a command.
        if (sent) co_return failure(Failure::Kind::parse, "parse: unexpected continuation request");
        sent = true;
        if (auto s = co_await send(message, deadline); !s) co_return s;
        // This line break ends the APPEND command and is not part of the size announced in braces.
        // If the server answers NO before asking for the message, neither is sent and the session
        // stays usable.
        co_return co_await send("\r\n", deadline);
    }));
}

asio::awaitable<ImapResult<MailboxData>> Client::select(std::string_view mailbox) {
    auto name = quote(mailbox);
    if (!name) co_return std::unexpected(name.error());
    auto r = co_await run("SELECT " + *name);
    if (!r) co_return std::unexpected(r.error());
    MailboxData data;
    for (const auto& u : r->untagged) {
        // Counts such as "* 18 EXISTS" carry their number in front of the keyword; the other data
        // of SELECT come as a keyword or in a response code.
        if (u.number) {
            if (u.keyword == "EXISTS") data.exists = u.number;
            else if (u.keyword == "RECENT") data.recent = u.number;
        } else if (u.keyword == "FLAGS" && !u.data.empty()) {
            data.flags = flag_list(u.data[0]);
        } else if (u.status == "OK" && u.code) {
            // A code matches at most one of these names. One whose number cannot be read falls
            // through the chain and leaves its field absent.
            if (auto v = code_number(u, "UIDVALIDITY")) data.uidvalidity = v;
            else if (auto n = code_number(u, "UIDNEXT")) data.uidnext = n;
            else if (auto s = code_number(u, "UNSEEN")) data.unseen = s;
            else if (u.code->name == "PERMANENTFLAGS") {
                // The code's arguments are plain text, not parsed values: "(\Seen \*)" loses its
                // parentheses and is split into "\Seen" and "\*".
                auto args = u.code->args;
                if (args.starts_with('(')) args.erase(0, 1);
                if (args.ends_with(')')) args.pop_back();
                for (auto w : words(args)) data.permanent_flags.emplace_back(w);
            }
        }
    }
    // The access mode is taken from the tagged completion, not from the untagged responses looped
    // over above.
    if (r->done.code && r->done.code->name == "READ-ONLY") data.read_only = true;
    co_return data;
}

asio::awaitable<ImapResult<CommandResult>> Client::noop() { co_return co_await run("NOOP"); }

// The server's untagged BYE is collected like other responses; the command still waits for its
// tagged completion.
asio::awaitable<ImapResult<CommandResult>> Client::logout() { co_return co_await run("LOGOUT"); }

// The buffer and the framer are emptied together, as the framer's offsets refer to the buffer. The
// client holds a moved-from stream until replace_stream() is called.
NetStream Client::take_stream() {
    buffer_.clear();
    buffer_.shrink_to_fit();
    head_ = 0;
    framer_.reset();
    return std::move(stream_);
}

// Only the reading state starts over. A session marked broken stays broken with the new stream,
// and the ceiling stays as set.
void Client::replace_stream(NetStream stream) {
    buffer_.clear();
    head_ = 0;
    framer_.reset();
    stream_ = std::move(stream);
}

}  // namespace vn::bridge::imap
