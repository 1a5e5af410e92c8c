/*
 * Turns a mail, calendar or contact file into one JSON event. read_message_file loads the bytes
 * through read_bounded_file, picks a branch by the last four characters of the name, and either
 * passes the text on or hands the bytes to read_eml or read_msg, which fill the same set of
 * message keys from two unrelated formats. Both bounded readers start in open_bounded_file, which
 * checks the size the file states, and then count again while reading, because a file can grow in
 * between. Failures travel back as Result values, and file_error_reason turns one into the text
 * for the page.
 */
#include "desktop/message_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/ascii.h"
#include "common/encoding.h"
#include "common/utf8.h"
#include "desktop/downloads.h"
#include "desktop/text_decode.h"

namespace vn::desktop {

namespace {

using mime::MimeMessage;
using mime::PartKind;

std::string file_name_of(const std::filesystem::path& path) {
    // A file name on disk can be any sequence of bytes, while the name goes into JSON, which needs
    // valid UTF-8.
    return utf8_repaired(path.filename().string());
}

// The name a file of the message is offered under: cleaned as a download's name, since saving it makes one.
std::string attachment_name(const std::optional<std::string>& given) {
    return given ? desktop::download_file_name(*given) : std::string("Anhang");
}

void strip_trailing_nuls(std::string& s) {
    while (!s.empty() && s.back() == '\0') s.pop_back();
}

std::string date_text(const mime::MimeDate& d) {
    // A date with a four-digit year takes 19 characters and the offset 6 more, so 40 leaves room.
    char out[40];
    // The sign is printed separately, so the division works on the absolute value: -330 gives 330,
    // then 330 / 60 = 5 and 330 % 60 = 30, written "-05:30". Dividing -330 itself would put a
    // second minus before the minutes.
    int off = d.offset_minutes < 0 ? -d.offset_minutes : d.offset_minutes;
    int n = std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d", d.year, d.month, d.day, d.hour, d.minute, d.second);
    if (d.offset_minutes == 0) return std::string(out, std::size_t(n)) + "Z";
    std::snprintf(out + n, sizeof out - std::size_t(n), "%c%02d:%02d", d.offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
    return out;
}

std::string text_as_html(std::string_view text) {
    std::string out = "<html><body>";
    for (char c : text) {
        // The line feed alone makes the break and the carriage return is dropped, so "\r\n" gives
        // one "<br/>", not two.
        if (c == '\n') out += "<br/>";
        else if (c == '\r') continue;
        else if (c == '<') out += "&lt;";
        else out += c;
    }
    return out + "</body></html>";
}

json addresses(const std::optional<mime::AddressList>& list) {
    // A missing header gives an empty array, not null, so the page can loop over the value in
    // either case.
    json out = json::array();
    if (list)
        for (const auto& a : *list) out.push_back(message_file_address(a));
    return out;
}

// The event of an opened message file. Assigned member by member: a braced list would copy the
// message, whose attachments are its largest values.
json message_event(const std::string& name, json message) {
    json event = json::object();
    event["kind"] = "message";
    event["name"] = name;
    event["message"] = std::move(message);
    return event;
}

Result<AppEvent> read_eml(const std::string& name, const std::string& bytes) {
    auto parsed = mime::parse_mime_message(as_bytes(bytes));
    if (!parsed) return fail_coded(ErrorKind::invalid, "unreadable");
    const MimeMessage& m = *parsed;
    std::optional<std::string> html, text;
    // The body lists hold indexes into m.parts. An entry of another kind is skipped, and the first
    // match wins, so later HTML parts do not reach this body.
    for (auto i : m.html_body)
        if (m.parts[i].kind == PartKind::html) {
            html = to_string(m.parts[i].content);
            break;
        }
    for (auto i : m.text_body)
        if (m.parts[i].kind == PartKind::text) {
            text = to_string(m.parts[i].content);
            break;
        }
    // At most one of these two conversions runs: once the first has filled html, both are set and
    // the second condition fails. With neither body in the message, both stay empty and become
    // null below.
    if (text && !html) html = text_as_html(*text);
    if (html && !text) text = mime::html_to_text(*html);
    json message;
    message["subject"] = m.subject.value_or("");
    message["from"] = addresses(m.from);
    message["to"] = addresses(m.to);
    message["cc"] = addresses(m.cc);
    message["date"] = m.date ? json(date_text(*m.date)) : json(nullptr);
    message["html"] = html ? json(std::move(*html)) : json(nullptr);
    message["text"] = text ? json(std::move(*text)) : json(nullptr);
    json attachments = json::array();
    for (auto i : m.attachments) attachments.push_back(message_file_attachment(m.parts[i]));
    message["attachments"] = std::move(attachments);
    return message_event(name, std::move(message));
}

// A long value of a "__properties_version1.0" stream: its 16-byte records from `first` on, searched for
// the tag word.
std::optional<std::uint32_t> long_property(const CompoundFile& file, std::string_view storage, std::size_t first,
                                           std::uint32_t tag_word) {
    auto props = file.stream(std::string(storage) + "/__properties_version1.0");
    // Without this check a stream shorter than its header would be searched from a position past
    // its end.
    if (!props || props->size() < first) return std::nullopt;
    auto word = [&](std::size_t at) {
        // Little-endian, put together byte by byte, so neither the alignment of the stream nor the
        // byte order of the machine matters. Each byte is widened before its shift.
        return std::uint32_t((*props)[at]) | (std::uint32_t((*props)[at + 1]) << 8) |
               (std::uint32_t((*props)[at + 2]) << 16) | (std::uint32_t((*props)[at + 3]) << 24);
    };
    // A record has its tag in bytes 0 to 3 and the value from byte 8. The condition keeps whole
    // records: with first = 32 and 70 bytes, those at 32 and 48 are read, and the 6 bytes from 64
    // are ignored. The first record with the tag wins.
    for (std::size_t at = first; at + 16 <= props->size(); at += 16)
        if (word(at) == tag_word) return word(at + 8);
    return std::nullopt;
}

// The message's own code page for its 8-bit texts: the internet code page, else the message code page.
std::uint32_t message_code_page(const CompoundFile& file) {
    // The root's properties stream has a 32-byte header.
    if (auto cp = long_property(file, "", 32, 0x3FDE0003); cp && *cp) return *cp;
    // A stored code page of 0 counts as missing, which is why the value is tested as well as its
    // presence. If both properties fail, 0 goes on to the decoder as "none given".
    if (auto cp = long_property(file, "", 32, 0x3FFD0003); cp && *cp) return *cp;
    return 0;
}

std::string text_in_code_page(std::string_view bytes, std::uint32_t code_page) {
    // UTF-8 is tried before the stated code page, so plain ASCII comes out unchanged whatever page
    // the file names.
    if (utf8_valid(bytes)) return std::string(bytes);
    return decode_code_page(bytes, code_page);
}

Result<AppEvent> read_msg(const std::string& name, const std::string& bytes) {
    auto opened = CompoundFile::open(as_bytes(bytes));
    if (!opened) return fail_coded(ErrorKind::invalid, "unreadable");
    const CompoundFile& file = *opened;
    const std::uint32_t cp = message_code_page(file);
    // Binds the file and its code page, so that each lookup below needs just a storage and a tag;
    // "" is the root.
    auto prop = [&](std::string_view storage, std::string_view tag) {
        return read_msg_string_property(file, storage, tag, cp);
    };
    json message;
    // The binary HTML stream goes first, then the string property of the same tag. Unlike in
    // read_eml, neither body is derived from the other: a file with plain text alone gives a null
    // "html".
    if (auto html = file.stream("/__substg1.0_10130102")) message["html"] = text_in_code_page(as_chars(*html), cp);
    else if (auto html_text = prop("", "1013")) message["html"] = *html_text;
    else message["html"] = nullptr;
    auto text = prop("", "1000");
    message["text"] = text ? json(*text) : json(nullptr);
    message["subject"] = prop("", "0037").value_or("");
    auto sender = prop("", "5D01");
    // The second tag is asked for when the first has no stream. A first one that exists but is
    // empty is kept, since the lookup then returns an empty string and not none.
    if (!sender) sender = prop("", "0C1F");
    message["from"] = json::array({json{{"name", prop("", "0C1A").value_or("")}, {"email", sender.value_or("")}}});
    message["date"] = nullptr;
    json to = json::array(), cc = json::array(), attachments = json::array();
    auto storages = file.child_storages("");
    // The names of these storages end in a fixed-width number, so sorting by name puts recipients
    // and attachments in numeric order, whatever order the container lists them in.
    std::ranges::sort(storages);
    for (const auto& s : storages) {
        const std::string path = "/" + s;
        if (s.starts_with("__recip_version1.0_")) {
            auto email = prop(path, "39FE");
            if (!email) email = prop(path, "3003");
            json entry{{"name", prop(path, "3001").value_or("")}, {"email", email.value_or("")}};
            // The recipient storage's properties stream has an 8-byte header.
            std::uint32_t type = long_property(file, path, 8, 0x0C150003).value_or(1);
            // A recipient without the type record counts as 1 and lands in "to". Any type other
            // than 1 and 2 is left out of the event.
            if (type == 1) to.push_back(std::move(entry));
            else if (type == 2) cc.push_back(std::move(entry));
        } else if (s.starts_with("__attach_version1.0_")) {
            auto content = file.stream(path + "/__substg1.0_37010102");
            // A storage without this content stream gives no entry, instead of an attachment with
            // nothing in it.
            if (!content) continue;
            auto file_name = prop(path, "3707");
            if (!file_name) file_name = prop(path, "3704");
            json attachment = json::object();
            attachment["name"] = attachment_name(file_name);
            attachment["type"] = prop(path, "370E").value_or("application/octet-stream");
            attachment["size"] = content->size();
            attachment["base64"] = base64_encode(*content);
            attachments.push_back(std::move(attachment));
        }
    }
    message["to"] = std::move(to);
    message["cc"] = std::move(cc);
    message["attachments"] = std::move(attachments);
    return message_event(name, std::move(message));
}

}  // namespace

namespace {

// A regular file opened for reading, closed with its holder.
class BoundedFile {
public:
    // Takes over the descriptor: from here on the destructor closes it, and the caller must not.
    explicit BoundedFile(int fd) : fd_(fd) {}
    // The source is left with -1, which its destructor skips. Otherwise returning the holder
    // inside a Result would close the descriptor while the new holder still reads from it.
    BoundedFile(BoundedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size(other.size) {}
    BoundedFile(const BoundedFile&) = delete;
    BoundedFile& operator=(const BoundedFile&) = delete;
    BoundedFile& operator=(BoundedFile&&) = delete;
    ~BoundedFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;

public:
    std::size_t size = 0;  // as it was when opened
};

// Opens without blocking (a named pipe in place of the file must not hang the main thread) and checks
// the size it states against the bound.
Result<BoundedFile> open_bounded_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile, and O_NOCTTY keeps a
    // terminal device from becoming the controlling one.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(ErrorKind::io, std::strerror(errno));
    // The holder must exist before the checks, since each early return below relies on it to close
    // the descriptor.
    BoundedFile file(fd);
    struct stat st {};
    // Asks about the open descriptor, not the path, so the checks hold for the file that is read
    // even if the path is replaced in the meantime.
    if (::fstat(fd, &st) != 0) return fail(ErrorKind::io, std::strerror(errno));
    // Opening a folder read-only succeeds, so it has to be turned away here, with the system's own
    // wording.
    if (S_ISDIR(st.st_mode)) return fail(ErrorKind::io, std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(ErrorKind::io, std::strerror(EINVAL));
    // The bound is inclusive. The negative test comes first because the cast would turn such a
    // size into a huge one.
    if (st.st_size < 0 || std::uint64_t(st.st_size) > max_bytes) return fail_coded(ErrorKind::invalid, "too_large");
    file.size = std::size_t(st.st_size);
    return file;
}

}  // namespace

Result<Base64File> read_bounded_file_base64(const std::filesystem::path& path, std::size_t max_bytes) {
    auto file = open_bounded_file(path, max_bytes);
    if (!file) return std::unexpected(file.error());
    // Encoded piece by piece: the text is all that is held, never the content beside it.
    constexpr std::size_t kPiece = std::size_t(3) << 16;
    Base64File out;
    // Four characters for each started group of three bytes: 10 bytes give (10 + 2) / 3 * 4 = 16.
    out.base64.reserve((file->size + 2) / 3 * 4);
    // The piece size, 196608, is a multiple of three, so a full piece encodes without padding and
    // the pieces can be joined; padding can arise just in the last one.
    std::string piece(kPiece, '\0');
    std::size_t filled = 0;
    for (;;) {
        // A read may return less than asked, so a piece is filled over several reads: after 100000
        // bytes the next one asks for the remaining 96608.
        ssize_t n = ::read(file->fd(), piece.data() + filled, kPiece - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(ErrorKind::io, std::strerror(errno));
        if (n > 0 && out.size + std::size_t(n) > max_bytes) return fail_coded(ErrorKind::invalid, "too_large");
        out.size += std::size_t(n);
        filled += std::size_t(n);
        // Encodes a full piece, or the remainder once the end is reached. An empty file, or one
        // ending exactly on a piece, has no remainder.
        if (filled == kPiece || (n == 0 && filled > 0)) {
            base64_append(out.base64, as_bytes(std::string_view(piece).substr(0, filled)));
            // Must go back to 0 before the next read: a read with no room left would return 0 and
            // look like the end of the file.
            filled = 0;
        }
        if (n == 0) break;
    }
    return out;
}

Result<std::string> read_bounded_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto file = open_bounded_file(path, max_bytes);
    if (!file) return std::unexpected(file.error());
    const int fd = file->fd();
    // One read into a buffer of the stated size (not zero-filled first), then one more to see the end:
    // a file that grew is read on past its size only up to one byte beyond the bound.
    std::string out;
    int error = 0;
    // The callback can hand back just the length it filled, so a read error leaves through the
    // variable outside and is examined afterwards.
    out.resize_and_overwrite(file->size, [&](char* p, std::size_t size) {
        std::size_t have = 0;
        while (have < size) {
            ssize_t n = ::read(fd, p + have, size - have);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = errno;
                break;
            }
            if (n == 0) break;  // it shrank
            have += std::size_t(n);
        }
        return have;
    });
    if (error) return fail(ErrorKind::io, std::strerror(error));
    char more[65536];
    for (;;) {
        // out.size() is at most max_bytes here, so at least one byte is asked for. With a bound of
        // 100 and 98 bytes held, 3 are requested: getting 3 means "too_large", getting 2 is
        // accepted and the next read looks for the end.
        ssize_t n = ::read(fd, more, std::min(sizeof more, max_bytes + 1 - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(ErrorKind::io, std::strerror(errno));
        if (n == 0) break;
        if (out.size() + std::size_t(n) > max_bytes) return fail_coded(ErrorKind::invalid, "too_large");
        out.append(more, std::size_t(n));
    }
    return out;
}

// The io errors made here carry the system's text as their message; the others are told apart by
// their code.
std::string file_error_reason(const Error& error) { return error.is(ErrorKind::io) ? error.message : error.code; }

Result<AppEvent> read_message_file(const std::filesystem::path& path) {
    auto bytes = read_bounded_file(path, kMaxMessageFileBytes);
    if (!bytes) return std::unexpected(bytes.error());
    const std::string name = file_name_of(path);
    // Without this check the subtraction below would wrap around for a shorter name. The file has
    // been read by now, so a size or io error is reported ahead of an unknown type.
    if (name.size() < 4) return fail_coded(ErrorKind::unsupported, "unknown");
    std::string suffix = ascii_lowered(name.substr(name.size() - 4));
    // The text is the file's own bytes when they are valid UTF-8: no copy beside the one the event holds.
    if (suffix == ".ics") return json{{"kind", "calendar"}, {"name", name}, {"text", utf8_repaired(std::move(*bytes))}};
    if (suffix == ".vcf") return json{{"kind", "contacts"}, {"name", name}, {"text", utf8_repaired(std::move(*bytes))}};
    if (suffix == ".eml") return read_eml(name, *bytes);
    if (suffix == ".msg") return read_msg(name, *bytes);
    return fail_coded(ErrorKind::unsupported, "unknown");
}

std::optional<std::string> read_msg_string_property(const CompoundFile& file, std::string_view storage,
                                                    std::string_view tag, std::uint32_t code_page) {
    // For the root and tag "0037" this gives "/__substg1.0_0037", to which the type "001F" or
    // "001E" is added.
    const std::string base = std::string(storage) + "/__substg1.0_" + std::string(tag);
    std::optional<std::string> out;
    if (auto wide = file.stream(base + "001F")) {
        out = utf16le_to_utf8(*wide);
    } else if (auto narrow = file.stream(base + "001E")) {
        std::string_view raw = as_chars(*narrow);
        while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
        out = text_in_code_page(raw, code_page);
    } else {
        return std::nullopt;
    }
    // The 8-bit text lost its terminators before decoding, but the UTF-16 text may still have
    // them.
    strip_trailing_nuls(*out);
    return out;
}

json message_file_address(const mime::MimeAddress& address) {
    return json{{"name", address.name.value_or("")}, {"email", address.email}};
}

json message_file_attachment(const mime::MimePart& part) {
    std::string type = "application/octet-stream";
    // Without the header the default type stays, whatever content type the part reports.
    if (const auto* header = mime::last_header(part.headers, "Content-Type")) {
        type = part.content_type;
        // A bare type ("image") does not parse as a content type, but it still names the type.
        std::string_view value = header->value;
        std::string_view bare = value.substr(0, value.find(';'));
        while (!bare.empty() && (bare.front() == ' ' || bare.front() == '\t')) bare.remove_prefix(1);
        while (!bare.empty() && (bare.back() == ' ' || bare.back() == '\t')) bare.remove_suffix(1);
        // A slash is not among the accepted characters, so "image/png; name=a" keeps the parsed
        // type, while "Image ; x=1" is trimmed to "Image" and becomes "image/octet-stream".
        bool token = !bare.empty() && std::ranges::all_of(bare, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '+';
        });
        if (token) {
            type = ascii_lowered(std::string(bare)) + "/octet-stream";
        }
    }
    // Assigned member by member: a braced list would copy the encoded content, the event's largest value.
    const ByteView content = part.kind == PartKind::multipart ? ByteView{} : ByteView(part.content);
    json out = json::object();
    out["name"] = attachment_name(part.file_name);
    out["type"] = std::move(type);
    // Counts the content bytes, not the Base64 characters. A multipart part is given as empty
    // content, so its size is 0.
    out["size"] = content.size();
    out["base64"] = base64_encode(content);
    return out;
}

}  // namespace vn::desktop
