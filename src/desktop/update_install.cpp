/*
 * Replaces the installed program with a new version, either a whole folder unpacked from a
 * gzip-compressed tar package or a single program file. The new files are prepared in a staging
 * folder beside the install, the new program is run there once with --version, and only then do
 * renames bring it to the installed path. Success hands back the staging folder together with a
 * function that restores the old files, which works only while that folder exists. Making a
 * staging folder clears leftovers for the same target, so the install lock on the parent folder
 * has to be taken first.
 */
#include "desktop/update_install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/process.h"

namespace vn::desktop {

namespace {

namespace fs = std::filesystem;

// Reads errno at the moment it is built, so it belongs directly after the failing call; a close or
// another system call in between may change the reason.
std::string install_os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// The length is tested first, so nothing is read through p when fewer than two bytes are left. It
// serves the package's start and the start of every later member.
bool gzip_magic(const Bytef* p, uInt n) { return n >= 2 && p[0] == 0x1f && p[1] == 0x8b; }

// The gzip stream as consecutive blocks of the tar inside it. Members written one after another (as
// concatenating gzip files makes them) are one stream; anything else after the last one is refused.
class GzipBlocks {
public:
    // The bytes are not copied, so the view has to outlive this object. The const_cast is there
    // because zlib declares its input pointer without const; inflate only reads through it.
    explicit GzipBlocks(ByteView data) {
        stream_.next_in = const_cast<Bytef*>(data.data());
        stream_.avail_in = uInt(data.size());
        // The tests run left to right with inflateInit2 last, so ok_ is true only when zlib holds
        // a state that the destructor must end. The size test guards the 32-bit avail_in, into
        // which a larger package would not fit. 15 + 16 asks for the largest window and a gzip
        // wrapper; a bare zlib or deflate stream is not taken.
        ok_ = gzip_magic(data.data(), uInt(std::min<std::size_t>(data.size(), 2))) && data.size() <= 0xFFFFFFFFu &&
              inflateInit2(&stream_, 15 + 16) == Z_OK;
    }
    ~GzipBlocks() {
        if (ok_) inflateEnd(&stream_);
    }
    // A copy would leave two objects ending the same zlib state.
    GzipBlocks(const GzipBlocks&) = delete;
    GzipBlocks& operator=(const GzipBlocks&) = delete;

    // Exactly n bytes, or a failure (also at the end of the stream).
    Status read(unsigned char* out, std::size_t n) {
        // The constructor cannot return an error, so a refused start is reported by the first
        // read.
        if (!ok_) return fail(ErrorKind::invalid, "the package is not a gzip stream");
        stream_.next_out = out;
        stream_.avail_out = uInt(n);
        while (stream_.avail_out > 0) {
            // A tar block may straddle two gzip members: the output position stays where it is,
            // and the next member fills the rest of the request.
            if (ended_) {
                if (stream_.avail_in == 0) return fail(ErrorKind::invalid, "the package ends inside its archive");
                if (auto next = next_member(); !next) return next;
            }
            int r = inflate(&stream_, Z_NO_FLUSH);
            // A member can end exactly when the request is filled. The flag keeps that for the
            // next call, since inflate must not go on before a reset.
            if (r == Z_STREAM_END) ended_ = true;
            else if (r == Z_BUF_ERROR && stream_.avail_in == 0)
                return fail(ErrorKind::invalid, "the package ends inside its archive");
            else if (r != Z_OK) return fail(ErrorKind::invalid, "the package's compressed data is damaged");
            else if (stream_.avail_in == 0 && stream_.avail_out > 0)
                return fail(ErrorKind::invalid, "the package ends inside its archive");
        }
        return ok();
    }

    // After the archive's end: what is left of the stream may be zeros only (the archive's padding to a
    // whole record), up to `bound` of them, and the compressed data must end with the last member.
    Status finish(std::size_t bound) {
        unsigned char rest[4096];
        std::size_t seen = 0;
        for (;;) {
            if (ended_) {
                // The only successful way out: the last member ended, its checksum was verified by
                // inflate, and no input is left.
                if (stream_.avail_in == 0) return ok();
                if (auto next = next_member(); !next) return next;
            }
            stream_.next_out = rest;
            stream_.avail_out = sizeof rest;
            int r = inflate(&stream_, Z_NO_FLUSH);
            if (r == Z_STREAM_END) ended_ = true;
            else if (r != Z_OK) return fail(ErrorKind::invalid, "the package's compressed data is damaged or cut short");
            std::size_t got = sizeof rest - stream_.avail_out;
            // The count runs over all members, so splitting the padding does not get past the
            // bound. An archive that ends at byte 3072 and is padded to a 10240-byte record leaves
            // 7168 zeros here.
            seen += got;
            if (seen > bound || std::any_of(rest, rest + got, [](unsigned char c) { return c != 0; }))
                return fail(ErrorKind::invalid, "the package holds data after its archive's end");
            if (!ended_ && got == 0 && stream_.avail_in == 0)
                return fail(ErrorKind::invalid, "the package ends inside its archive");
        }
    }

private:
    Status next_member() {
        // Called only with ended_ set. Input that does not start with the gzip bytes is refused
        // here rather than skipped.
        if (!gzip_magic(stream_.next_in, stream_.avail_in))
            return fail(ErrorKind::invalid, "the package has bytes after its compressed data");
        // The reset clears the decoder but keeps the input and output positions, so decoding goes
        // on right behind the finished member.
        if (inflateReset(&stream_) != Z_OK) return fail(ErrorKind::invalid, "the package's compressed data is damaged");
        ended_ = false;
        return ok();
    }

    z_stream stream_{};
    bool ok_ = false;
    bool ended_ = false;
};

// An octal field of a tar header (the base-256 form of very large values is not taken).
std::optional<std::uint64_t> tar_number(const unsigned char* field, std::size_t size) {
    // Takes leading spaces, octal digits, then only spaces or NULs. "0000644" with a NUL gives
    // 6*64 + 4*8 + 4 = 420. A field without digits gives none, as does a base-256 field, whose
    // first byte is no digit.
    std::uint64_t v = 0;
    std::size_t i = 0;
    while (i < size && field[i] == ' ') ++i;
    bool digits = false;
    for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i) {
        // With v at most 2^60 before the step, v * 8 + 7 is at most 2^63 + 7 and still fits 64
        // bits.
        if (v > (std::uint64_t(1) << 60)) return std::nullopt;
        v = v * 8 + (field[i] - '0');
        digits = true;
    }
    for (; i < size; ++i)
        if (field[i] != ' ' && field[i] != 0) return std::nullopt;
    if (!digits) return std::nullopt;
    return v;
}

std::string tar_text(const unsigned char* field, std::size_t size) {
    // A text that fills its whole field has no closing NUL, so the field's size bounds the search.
    std::size_t n = 0;
    while (n < size && field[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(field), n);
}

// A relative name inside the package: no absolute path, no "." or ".." step, no empty step; "./" in front
// is dropped. Empty: the package's top itself.
Result<fs::path> package_entry_name(std::string name, std::size_t max_depth) {
    while (name.starts_with("./")) name.erase(0, 2);
    while (name.ends_with("/")) name.pop_back();
    // The stripping above makes "./app/lib/" into "app/lib" and "./" into nothing. The empty path
    // is a valid result; the caller skips it for a folder and refuses it for a file.
    if (name.empty() || name == ".") return fs::path();
    if (name.front() == '/') return fail(ErrorKind::invalid, "the package names an absolute path: " + name);
    fs::path result;
    std::size_t depth = 0;
    std::string_view rest = name;
    while (!rest.empty()) {
        auto cut = rest.find('/');
        std::string_view step = rest.substr(0, cut);
        // "a//b" and "a/../b" are refused rather than normalised. A NUL can arrive through a pax
        // path and would cut the name short in the system calls.
        if (step.empty() || step == "." || step == ".." || step.find('\0') != std::string_view::npos)
            return fail(ErrorKind::invalid, "the package names a path that leads elsewhere: " + name);
        result /= std::string(step);
        // Every step counts, the file's own name included: "a/b/c" has depth 3.
        if (++depth > max_depth) return fail(ErrorKind::invalid, "the package's folders are nested too deep");
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return result;
}

// A single write may take fewer bytes than asked, so the loop moves on by what was taken. An
// interrupted call is repeated, not reported.
Status write_all_fd(int fd, const unsigned char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return fail(ErrorKind::io, install_os_error("write"));
        data += w;
        n -= std::size_t(w);
    }
    return ok();
}

// Used on folders: syncing a folder makes the names in it durable, which syncing the files alone
// does not do. A read-only descriptor is enough for fsync, and a link as the last step is refused.
Status sync_path(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(ErrorKind::io, install_os_error("open " + path.string()));
    int r = ::fsync(fd);
    ::close(fd);
    if (r != 0) return fail(ErrorKind::io, install_os_error("fsync " + path.string()));
    return ok();
}

// The records of a pax header, "<length> <key>=<value>\n" each: the name ("path") and the size it gives
// the entry that follows; other keys are not used. None when a record is damaged.
struct PaxValues {
    std::optional<std::string> path;
    std::optional<std::uint64_t> size;
};
// The length counts the whole record, its own digits, the space and the newline included. For "12
// path=a/b\n" the space is at 2, the length is 12, and the record is the 12 - 2 - 2 = 8 characters
// "path=a/b". When a key comes twice, the later value wins.
std::optional<PaxValues> read_pax_records(std::string_view text) {
    PaxValues values;
    while (!text.empty()) {
        std::size_t space = text.find(' ');
        if (space == 0 || space == std::string_view::npos || space > 20) return std::nullopt;
        std::uint64_t length = 0;
        for (char c : text.substr(0, space)) {
            if (c < '0' || c > '9') return std::nullopt;
            length = length * 10 + std::uint64_t(c - '0');
        }
        // These tests come before the substr below: the length must reach past the space, stay
        // inside the text and end on a newline, or the subtraction could wrap and the next record
        // would start at the wrong place.
        if (length <= space + 1 || length > text.size() || text[length - 1] != '\n') return std::nullopt;
        std::string_view record = text.substr(space + 1, length - space - 2);
        text.remove_prefix(length);
        std::size_t eq = record.find('=');
        if (eq == std::string_view::npos || eq == 0) return std::nullopt;
        std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
        if (key == "path") {
            values.path = std::string(value);
        } else if (key == "size") {
            std::uint64_t n = 0;
            // Nineteen decimal digits stay below 10^19, which fits 64 bits, so the loop needs no
            // overflow test.
            if (value.empty() || value.size() > 19) return std::nullopt;
            for (char c : value) {
                if (c < '0' || c > '9') return std::nullopt;
                n = n * 10 + std::uint64_t(c - '0');
            }
            values.size = n;
        }
    }
    return values;
}

// The content of an archive entry that describes the next one (a pax header, a GNU long name), with its
// padding; bounded, since it is held whole.
Result<std::string> read_meta_entry(GzipBlocks& in, std::uint64_t size) {
    // The bound comes before the rounding and the allocation, so a huge size can neither wrap nor
    // claim memory. Reading whole blocks (513 bytes take 1024) leaves the stream at the next
    // header; the padding is cut off afterwards.
    if (size > kMaxArchiveMetaBytes) return fail(ErrorKind::invalid, "a header of the package's archive is too long");
    std::string text(std::size_t((size + 511) / 512 * 512), '\0');
    if (auto r = in.read(reinterpret_cast<unsigned char*>(text.data()), text.size()); !r) return std::unexpected(r.error());
    text.resize(std::size_t(size));
    return text;
}

// Unpacks the tar inside the gzip stream into the (new, empty) folder `into`.
Status unpack_package(ByteView package, const fs::path& into, const UnpackLimits& limits) {
    // Each turn reads one 512-byte header and then uses up exactly that entry's content and
    // padding, so the next turn starts on a header again. On failure, what was already unpacked
    // stays in `into`, and the caller has to remove it.
    GzipBlocks in(package);
    std::uint64_t total = 0;
    std::size_t entries = 0;
    // Collects the folders to be given their final mode and synced at the end. `into` is listed so
    // that its names are synced too; its mode is left to the caller.
    std::vector<fs::path> folders{into};
    unsigned char header[512];
    std::vector<unsigned char> chunk(1 << 16);
    int zero_blocks = 0;
    // What a pax header or a GNU long name said of the entry that follows.
    std::optional<std::string> next_name;
    std::optional<std::uint64_t> next_size;
    for (;;) {
        if (auto r = in.read(header, sizeof header); !r) return r;
        bool zero = true;
        for (unsigned char c : header) zero = zero && c == 0;
        if (zero) {
            // A single zero block is passed over, and a header after it starts the count again. An
            // archive that stops without two in a row fails in the read above.
            if (++zero_blocks == 2) break;  // the archive's end
            continue;
        }
        zero_blocks = 0;
        if (std::memcmp(header + 257, "ustar", 5) != 0) return fail(ErrorKind::invalid, "the package is not a tar archive");
        auto sum = tar_number(header + 148, 8);
        unsigned long computed = 0;
        // The checksum's own eight bytes count as spaces, because the sum is defined over the
        // header before its value is filled in.
        for (std::size_t i = 0; i < sizeof header; ++i) computed += (i >= 148 && i < 156) ? ' ' : header[i];
        if (!sum || *sum != computed) return fail(ErrorKind::invalid, "a header of the package's archive is damaged");
        // Headers that only describe the next entry count as well, so a long run of them also
        // meets the limit.
        if (++entries > limits.max_entries) return fail(ErrorKind::invalid, "the package holds too many files");
        auto size = tar_number(header + 124, 12);
        auto mode = tar_number(header + 100, 8);
        if (!size || !mode) return fail(ErrorKind::invalid, "a header of the package's archive is damaged");
        const char kind = char(header[156]);
        if (kind == 'x' || kind == 'g' || kind == 'L' || kind == 'K') {
            auto meta = read_meta_entry(in, *size);
            if (!meta) return std::unexpected(meta.error());
            if (kind == 'L') {
                // GNU tar's long name: the name, ended by a NUL.
                std::string name = meta->substr(0, meta->find('\0'));
                if (name.empty()) return fail(ErrorKind::invalid, "a header of the package's archive is damaged");
                // Whichever of a GNU long name and a pax path comes last before the entry is used.
                next_name = std::move(name);
            } else if (kind == 'x' || kind == 'g') {
                auto pax = read_pax_records(*meta);
                if (!pax) return fail(ErrorKind::invalid, "a pax header of the package's archive is damaged");
                // A global header's values would stand for every later entry; none of them is used.
                if (kind == 'x') {
                    // The values wait over any further describing headers until the next real
                    // entry takes them.
                    if (pax->path) next_name = std::move(pax->path);
                    if (pax->size) next_size = pax->size;
                }
            }
            // 'K' names a link's target: links are refused with the entry itself.
            continue;
        }
        // Replaced before any use of the size, since the content's length and its padding must
        // both follow the pax value.
        if (next_size) size = next_size;
        // The POSIX form has a name prefix; GNU tar's own form ("ustar  ") keeps other fields there.
        std::string name;
        if (next_name) {
            name = std::move(*next_name);
        } else {
            // The six bytes compared include the NUL after "ustar", which tells the POSIX form
            // from the GNU one. A prefix "a/b" with the name "c.txt" gives "a/b/c.txt".
            name = std::memcmp(header + 257, "ustar", 6) == 0 ? tar_text(header + 345, 155) : std::string();
            if (!name.empty()) name += "/";
            name += tar_text(header, 100);
        }
        // Moving the string out leaves the optional engaged, so without the reset the next entry
        // would take an emptied name, and the check after the loop would fail.
        next_name.reset();
        next_size.reset();
        if (name.size() > kMaxArchiveNameBytes) return fail(ErrorKind::invalid, "the package names a path that is too long");
        auto relative = package_entry_name(name, limits.max_depth);
        if (!relative) return std::unexpected(relative.error());
        const char type = kind;
        if (type == '5') {
            if (*size != 0) return fail(ErrorKind::invalid, "a folder of the package has content");
            if (relative->empty()) continue;
            fs::path folder = into / *relative;
            // The folder may exist already, listed twice or made for an earlier file, so EEXIST is
            // accepted and the lstat below decides whether it really is a folder. Only the last
            // step is made here: a listed folder's parent has to come earlier.
            if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
                return fail(ErrorKind::io, install_os_error("mkdir " + folder.string()));
            struct stat st{};
            if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return fail(ErrorKind::invalid, "the package names a file as a folder: " + name);
            folders.push_back(folder);
            continue;
        }
        if (type != '0' && type != '\0')
            return fail(ErrorKind::invalid, "the package holds an entry that is not a file or a folder: " + name);
        if (relative->empty()) return fail(ErrorKind::invalid, "the package names a file without a name");
        // The declared size is counted before the file is created, so an entry that goes over the
        // limit is refused without writing any of it.
        total += *size;
        if (total > limits.max_bytes) return fail(ErrorKind::invalid, "the package unpacks to more than allowed");
        fs::path file = into / *relative;
        // Folders the archive does not list are made; only files and folders are ever made below `into`, so
        // no name can lead out of it.
        fs::path step = into;
        for (const auto& part : relative->parent_path()) {
            step /= part;
            // Only folders made here are added; one that exists was added when it was made.
            if (::mkdir(step.c_str(), 0700) == 0) folders.push_back(step);
            else if (errno != EEXIST) return fail(ErrorKind::io, install_os_error("mkdir " + step.string()));
            struct stat st{};
            if (::lstat(step.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return fail(ErrorKind::invalid, "the package names a file as a folder: " + name);
        }
        // Keeps read and execute bits and the owner's write bit, and drops set-id bits and write
        // access for others: 0666 becomes 0644 and 04755 becomes 0755.
        const mode_t file_mode = mode_t(*mode) & 0755;
        // O_EXCL turns a repeated name into an error instead of overwriting the earlier file. The
        // file stays private to the user until its content is complete; fchmod then sets the mode
        // regardless of the umask.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == EEXIST) return fail(ErrorKind::invalid, "the package holds a name twice: " + name);
        if (fd < 0) return fail(ErrorKind::io, install_os_error("create " + file.string()));
        Status written = ok();
        for (std::uint64_t left = *size; left > 0 && written;) {
            // A file of 150000 bytes goes through the 65536-byte buffer as 65536, 65536 and 18928
            // bytes.
            std::size_t n = std::size_t(std::min<std::uint64_t>(left, chunk.size()));
            written = in.read(chunk.data(), n);
            if (written) written = write_all_fd(fd, chunk.data(), n);
            left -= n;
        }
        if (written && ::fchmod(fd, file_mode) != 0) written = fail(ErrorKind::io, install_os_error("chmod " + file.string()));
        // The content must be on disk before the swap makes this file part of the install;
        // otherwise a power loss could leave the new name with missing data.
        if (written && ::fsync(fd) != 0) written = fail(ErrorKind::io, install_os_error("fsync " + file.string()));
        ::close(fd);
        if (!written) return written;
        // The archive pads each file to whole blocks.
        if (std::size_t pad = std::size_t((512 - *size % 512) % 512); pad > 0)
            if (auto r = in.read(chunk.data(), pad); !r) return r;
    }
    // A folder is first added after its parent, so walking backwards syncs it before the folder
    // that names it. The modes the archive gives for folders are not used; each gets 0755 except
    // `into`.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        if (it->native() != into.native() && ::chmod(it->c_str(), 0755) != 0)
            return fail(ErrorKind::io, install_os_error("chmod " + it->string()));
        if (auto s = sync_path(*it); !s) return s;
    }
    if (next_name || next_size) return fail(ErrorKind::invalid, "the package's archive ends after a header of no entry");
    return in.finish(std::size_t(1) << 20);
}

// Whether this user may replace the entry: its own, and writable by it.
Status owned_and_writable(const fs::path& path, bool must_be_folder) {
    // lstat looks at the entry itself, so a link is judged by its own owner and does not pass as a
    // folder.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return fail(ErrorKind::refused, install_os_error(path.string()));
    if (must_be_folder && !S_ISDIR(st.st_mode)) return fail(ErrorKind::refused, path.string() + " is not a folder");
    if (st.st_uid != ::geteuid())
        return fail(ErrorKind::refused,
                    "the installed files are not yours to replace: " + path.string() + " belongs to another user");
    // access follows links and would judge the target, which may lie outside the install, so its
    // answer is not used for a link.
    if (::access(path.c_str(), W_OK) != 0 && !S_ISLNK(st.st_mode))
        return fail(ErrorKind::refused, "the installed files are not yours to replace: " + path.string() + " is not writable");
    return ok();
}

Status parent_writable(const fs::path& path) {
    // Renaming an entry changes the folder that holds it, so write and search permission on the
    // parent matter as much as the entry's own.
    fs::path parent = path.parent_path();
    if (::access(parent.c_str(), W_OK | X_OK) != 0)
        return fail(ErrorKind::refused, "the installed files are not yours to replace: " + parent.string() + " is not writable");
    return ok();
}

// Renames `fresh` to `target` and `target` to `fresh` at once; where the file system cannot, with two renames
// (the old one moved aside first, moved back when the second fails).
Status exchange_paths(const fs::path& fresh, const fs::path& target) {
    // The exchange is atomic: at every moment `target` names either the complete old install or
    // the complete new one. Both paths have to be on the same file system.
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return ok();
    if (errno != EINVAL && errno != ENOSYS) return fail(ErrorKind::io, install_os_error("rename " + target.string()));
    // The old install waits in its own parent folder, so moving it aside crosses no file system;
    // the process number keeps the name apart from another process's.
    fs::path aside = target.parent_path() / ("." + target.filename().string() + "-old-" + std::to_string(::getpid()));
    if (::rename(target.c_str(), aside.c_str()) != 0) return fail(ErrorKind::io, install_os_error("rename " + target.string()));
    if (::rename(fresh.c_str(), target.c_str()) != 0) {
        Status failed = fail(ErrorKind::io, install_os_error("rename " + fresh.string()));
        (void)::rename(aside.c_str(), target.c_str());
        return failed;
    }
    // Ends in the same state as the atomic exchange, with the old files under `fresh`, which is
    // what the undo function relies on.
    if (::rename(aside.c_str(), fresh.c_str()) != 0) return fail(ErrorKind::io, install_os_error("rename " + aside.string()));
    return ok();
}

// For the target "/opt/app" this is ".app-update-". Making, clearing and discarding staging
// folders all go by this prefix, so they must keep using the same one.
std::string staging_prefix(const fs::path& target) { return "." + target.filename().string() + "-update-"; }

// What an earlier attempt that did not finish left beside the install.
void remove_left_staging(const fs::path& target) {
    std::error_code ec;
    const std::string prefix = staging_prefix(target);
    for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(prefix)) continue;
        struct stat st{};
        // Links and entries of other users are left alone even when the name fits. Failures are
        // ignored, since a leftover does not stop the new attempt.
        if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid == ::geteuid() && !S_ISLNK(st.st_mode)) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}

// The staging folder's part that the swap exchanges with the install: the new files, then the old ones.
fs::path staged_tree(const fs::path& staging) { return staging / "tree"; }

// How long a new program may take to answer "--version".
constexpr std::chrono::seconds kProbeLimit{20};

}  // namespace

// Closing the held descriptor gives up that lock before the other one is taken over. The source is
// left with -1, so only one object closes it; the self-test keeps an assignment to itself from
// dropping the lock.
InstallLock& InstallLock::operator=(InstallLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Closing the descriptor releases the flock; the system also does so when the process ends, so a
// crash leaves no stale lock.
InstallLock::~InstallLock() {
    if (fd_ >= 0) ::close(fd_);
}

// Locks the folder itself, so no lock file is needed or left behind. It does not wait: a lock held
// elsewhere is returned at once as a conflict. The lock is advisory and holds off only code that
// takes it too.
Result<InstallLock> InstallLock::take(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(ErrorKind::io, install_os_error("open " + folder.string()));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Kept before anything else runs, because later calls may change errno.
        const bool held = errno == EWOULDBLOCK;
        Status failed = held ? fail(ErrorKind::conflict, "another install of an update is under way")
                             : fail(ErrorKind::io, install_os_error("lock " + folder.string()));
        ::close(fd);
        return std::unexpected(failed.error());
    }
    return InstallLock(fd);
}

// Call it with the install lock held: it first deletes every staging folder of this target owned
// by the user, and without the lock that could be the one of an install still running. mkdtemp
// replaces the six X in the pattern with a unique ending and makes the folder with mode 0700.
Result<fs::path> make_staging_folder(const fs::path& target) {
    remove_left_staging(target);
    std::string pattern = (target.parent_path() / (staging_prefix(target) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail(ErrorKind::io, install_os_error("mkdtemp beside " + target.string()));
    return fs::path(pattern);
}

// Shows that the program can start on this system before it replaces a working one. Only a normal
// end with status 0 within the limit passes; the time-out is tested before the status so that it
// is reported as such.
Status probe_program(const fs::path& program, const platform::Env& env) {
    platform::ProcessSpec spec;
    spec.argv = {program.string(), "--version"};
    spec.default_signals = true;
    spec.close_others = true;
    spec.limit = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeLimit);
    spec.clock = env.steady;
    auto ran = env.processes->run_spec(spec);
    if (!ran) return fail(ErrorKind::invalid, "the new program does not start: " + ran.error().message);
    if (ran->timed_out) return fail(ErrorKind::invalid, "the new program did not answer --version in time");
    if (ran->exit_code != 0)
        return fail(ErrorKind::invalid, "the new program does not start: --version ended with status " + std::to_string(ran->exit_code));
    return ok();
}

// The name comes from outside this function, so it is matched against both kinds of install. For
// the program "/opt/app/run", "/opt/.app-update-x1" fits the folder install and
// "/opt/app/.run-update-x1" the file install; any other path is left untouched.
void discard_previous_install(const fs::path& program, const std::optional<std::string>& named) {
    if (!named || named->empty()) return;
    const fs::path staging(*named);
    // Only a staging folder beside this program's own install (folder or file) is removed.
    for (const fs::path& target : {program.parent_path(), program}) {
        if (target.empty() || staging.parent_path() != target.parent_path() ||
            !staging.filename().string().starts_with(staging_prefix(target)))
            continue;
        struct stat st{};
        if (::lstat(staging.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return;
    }
}

// Changes nothing, so it can run before any work starts. The marker file is required because the
// whole folder is exchanged: a shared folder that merely contains the program must not be moved
// away with everything else in it.
Status check_replaceable_folder(const fs::path& folder) {
    if (folder.empty() || !folder.is_absolute()) return fail(ErrorKind::refused, "the program's folder is not known");
    struct stat st{};
    if (::lstat((folder / kInstallMarker).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(ErrorKind::refused, "the program's folder " + folder.string() +
                                           " is not a self-contained install of its own (it holds no " + kInstallMarker + ")");
    if (auto s = owned_and_writable(folder, true); !s) return s;
    if (auto s = parent_writable(folder); !s) return s;
    std::error_code ec;
    std::size_t seen = 0;
    // Links inside the folder are listed but not followed, so the walk stays within the install.
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end; !ec && it != end; it.increment(ec)) {
        if (++seen > UnpackLimits{}.max_entries) return fail(ErrorKind::refused, "the program's folder holds too many files");
        if (auto s = owned_and_writable(it->path(), false); !s) return s;
    }
    // An error ends the walk just as reaching the end does, so it is told apart here; otherwise a
    // half-read folder would pass.
    if (ec) return fail(ErrorKind::refused, "the program's folder cannot be read: " + ec.message());
    return ok();
}

// `staging` must exist, lie beside `folder` and hold no tree yet. This form takes no lock and
// leaves the staging folder to the caller, who needs it for the undo and removes it afterwards.
Result<ReplacedInstall> replace_install_folder(const fs::path& folder, ByteView package, const std::string& program_name,
                                               const fs::path& staging, const platform::Env& env, const UnpackLimits& limits) {
    if (auto s = check_replaceable_folder(folder); !s) return std::unexpected(s.error());
    const fs::path tree = staged_tree(staging);
    if (::mkdir(tree.c_str(), 0700) != 0) return fail(ErrorKind::io, install_os_error("mkdir " + tree.string()));
    // `done` carries the first failure through the steps, each of which runs only while it still
    // holds success. A failure before the exchange leaves the installed folder as it was.
    Status done = unpack_package(package, tree, limits);
    struct stat st{};
    if (done && (::lstat((tree / kInstallMarker).c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
        done = fail(ErrorKind::invalid,
                    std::string("the package is not a self-contained install (it holds no ") + kInstallMarker + ")");
    // The program must lie at the package's top as a regular file its owner can execute; lstat
    // keeps a link from passing.
    if (done && (::lstat((tree / program_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0))
        done = fail(ErrorKind::invalid, "the package holds no program " + program_name);
    // The tree was made with mode 0700 and is about to become the install folder itself, so it
    // needs its final mode before the swap.
    if (done && ::chmod(tree.c_str(), 0755) != 0) done = fail(ErrorKind::io, install_os_error("chmod " + tree.string()));
    // The new program starts once where it was unpacked, before anything is swapped.
    if (done) done = probe_program(tree / program_name, env);
    if (done) done = exchange_paths(tree, folder);
    if (done) done = sync_path(folder.parent_path());
    if (!done) {
        std::error_code ignored;
        fs::remove_all(tree, ignored);
        return std::unexpected(done.error());
    }
    // After the exchange the tree holds the old files: they come back by the same exchange.
    return ReplacedInstall{staging, [tree, folder]() -> Status {
                               Status back = exchange_paths(tree, folder);
                               if (back) back = sync_path(folder.parent_path());
                               return back;
                           }};
}

// The form without an undo: it makes its own staging folder and removes it at the end, and after a
// successful swap the old files go with it. The lock lives until the return, so that removal is
// still covered by it.
Status replace_install_folder(const fs::path& folder, ByteView package, const std::string& program_name,
                              const platform::Env& env, const UnpackLimits& limits) {
    if (auto s = check_replaceable_folder(folder); !s) return s;
    auto lock = InstallLock::take(folder.parent_path());
    if (!lock) return std::unexpected(lock.error());
    auto staging = make_staging_folder(folder);
    if (!staging) return std::unexpected(staging.error());
    auto replaced = replace_install_folder(folder, package, program_name, *staging, env, limits);
    std::error_code ignored;
    fs::remove_all(*staging, ignored);
    if (!replaced) return std::unexpected(replaced.error());
    return ok();
}

// No marker is asked for here, since only this one file is replaced and its neighbours stay
// untouched.
Status check_replaceable_file(const fs::path& file) {
    if (file.empty() || !file.is_absolute()) return fail(ErrorKind::refused, "the program's file is not known");
    if (auto s = owned_and_writable(file, false); !s) return s;
    return parent_writable(file);
}

// The new program must already lie in the staging folder at the path staged_package gives. The
// caller holds the lock and keeps the staging folder for as long as the undo may be needed.
Result<ReplacedInstall> replace_install_file(const fs::path& file, const fs::path& staging, const platform::Env& env) {
    if (auto s = check_replaceable_file(file); !s) return std::unexpected(s.error());
    const fs::path fresh = staged_package(staging);
    if (::chmod(fresh.c_str(), 0755) != 0) return fail(ErrorKind::io, install_os_error("chmod " + fresh.string()));
    if (auto probed = probe_program(fresh, env); !probed) return std::unexpected(probed.error());
    // The old file stays reachable in the staging folder until the new one runs.
    const fs::path old = staging / "previous";
    // A hard link gives the old file a second name without copying it, so the installed path never
    // goes missing. It needs staging on the same file system, and it fails when "previous" already
    // exists.
    if (::link(file.c_str(), old.c_str()) != 0) return fail(ErrorKind::io, install_os_error("link " + file.string()));
    // The rename replaces the installed name in one step; the old content lives on through the
    // link made above.
    if (::rename(fresh.c_str(), file.c_str()) != 0) return fail(ErrorKind::io, install_os_error("rename " + file.string()));
    if (auto synced = sync_path(file.parent_path()); !synced) return std::unexpected(synced.error());
    return ReplacedInstall{staging, [old, file]() -> Status {
                               // Renaming uses up the saved link, so this undo works once, and
                               // only before the staging folder is removed.
                               if (::rename(old.c_str(), file.c_str()) != 0)
                                   return fail(ErrorKind::io, install_os_error("rename " + old.string()));
                               return sync_path(file.parent_path());
                           }};
}

}  // namespace vn::desktop
