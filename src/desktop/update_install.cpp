#include "desktop/update_install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/atomic_file.h"

namespace vn::desktop {

namespace {

namespace fs = std::filesystem;

std::string install_os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// The gzip stream as consecutive blocks of the tar inside it.
class GzipBlocks {
public:
    explicit GzipBlocks(ByteView data) {
        stream_.next_in = const_cast<Bytef*>(data.data());
        stream_.avail_in = uInt(data.size());
        ok_ = data.size() >= 2 && data[0] == 0x1f && data[1] == 0x8b && data.size() <= 0xFFFFFFFFu &&
              inflateInit2(&stream_, 15 + 16) == Z_OK;
    }
    ~GzipBlocks() {
        if (ok_) inflateEnd(&stream_);
    }
    GzipBlocks(const GzipBlocks&) = delete;
    GzipBlocks& operator=(const GzipBlocks&) = delete;

    // Exactly n bytes, or a failure (also at the end of the stream).
    Status read(unsigned char* out, std::size_t n) {
        if (!ok_) return fail(ErrorKind::invalid, "the package is not a gzip stream");
        stream_.next_out = out;
        stream_.avail_out = uInt(n);
        while (stream_.avail_out > 0) {
            if (ended_) return fail(ErrorKind::invalid, "the package ends inside its archive");
            int r = inflate(&stream_, Z_NO_FLUSH);
            if (r == Z_STREAM_END) ended_ = true;
            else if (r != Z_OK) return fail(ErrorKind::invalid, "the package's compressed data is damaged");
            else if (stream_.avail_in == 0 && stream_.avail_out > 0)
                return fail(ErrorKind::invalid, "the package ends inside its archive");
        }
        return ok();
    }

private:
    z_stream stream_{};
    bool ok_ = false;
    bool ended_ = false;
};

// An octal field of a tar header (the base-256 form of very large values is not taken).
std::optional<std::uint64_t> tar_number(const unsigned char* field, std::size_t size) {
    std::uint64_t v = 0;
    std::size_t i = 0;
    while (i < size && field[i] == ' ') ++i;
    bool digits = false;
    for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i) {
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
    std::size_t n = 0;
    while (n < size && field[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(field), n);
}

// A relative name inside the package: no absolute path, no "." or ".." step, no empty step; "./" in front
// is dropped. Empty: the package's top itself.
Result<fs::path> package_entry_name(std::string name, std::size_t max_depth) {
    while (name.starts_with("./")) name.erase(0, 2);
    while (name.ends_with("/")) name.pop_back();
    if (name.empty() || name == ".") return fs::path();
    if (name.front() == '/') return fail(ErrorKind::invalid, "the package names an absolute path: " + name);
    fs::path result;
    std::size_t depth = 0;
    std::string_view rest = name;
    while (!rest.empty()) {
        auto cut = rest.find('/');
        std::string_view step = rest.substr(0, cut);
        if (step.empty() || step == "." || step == ".." || step.find('\0') != std::string_view::npos)
            return fail(ErrorKind::invalid, "the package names a path that leads elsewhere: " + name);
        result /= std::string(step);
        if (++depth > max_depth) return fail(ErrorKind::invalid, "the package's folders are nested too deep");
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return result;
}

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

Status sync_path(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(ErrorKind::io, install_os_error("open " + path.string()));
    int r = ::fsync(fd);
    ::close(fd);
    if (r != 0) return fail(ErrorKind::io, install_os_error("fsync " + path.string()));
    return ok();
}

// Unpacks the tar inside the gzip stream into the (new, empty) folder `into`.
Status unpack_package(ByteView package, const fs::path& into, const UnpackLimits& limits) {
    GzipBlocks in(package);
    std::uint64_t total = 0;
    std::size_t entries = 0;
    std::vector<fs::path> folders{into};
    unsigned char header[512];
    std::vector<unsigned char> chunk(1 << 16);
    int zero_blocks = 0;
    for (;;) {
        if (auto r = in.read(header, sizeof header); !r) return r;
        bool zero = true;
        for (unsigned char c : header) zero = zero && c == 0;
        if (zero) {
            if (++zero_blocks == 2) break;  // the archive's end
            continue;
        }
        zero_blocks = 0;
        if (std::memcmp(header + 257, "ustar", 5) != 0) return fail(ErrorKind::invalid, "the package is not a tar archive");
        auto sum = tar_number(header + 148, 8);
        unsigned long computed = 0;
        for (std::size_t i = 0; i < sizeof header; ++i) computed += (i >= 148 && i < 156) ? ' ' : header[i];
        if (!sum || *sum != computed) return fail(ErrorKind::invalid, "a header of the package's archive is damaged");
        if (++entries > limits.max_entries) return fail(ErrorKind::invalid, "the package holds too many files");
        auto size = tar_number(header + 124, 12);
        auto mode = tar_number(header + 100, 8);
        if (!size || !mode) return fail(ErrorKind::invalid, "a header of the package's archive is damaged");
        // The POSIX form has a name prefix; GNU tar's own form ("ustar  ") keeps other fields there.
        std::string name = std::memcmp(header + 257, "ustar", 6) == 0 ? tar_text(header + 345, 155) : std::string();
        if (!name.empty()) name += "/";
        name += tar_text(header, 100);
        auto relative = package_entry_name(name, limits.max_depth);
        if (!relative) return std::unexpected(relative.error());
        const char type = char(header[156]);
        if (type == '5') {
            if (*size != 0) return fail(ErrorKind::invalid, "a folder of the package has content");
            if (relative->empty()) continue;
            fs::path folder = into / *relative;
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
        total += *size;
        if (total > limits.max_bytes) return fail(ErrorKind::invalid, "the package unpacks to more than allowed");
        fs::path file = into / *relative;
        // Folders the archive does not list are made; only files and folders are ever made below `into`, so
        // no name can lead out of it.
        fs::path step = into;
        for (const auto& part : relative->parent_path()) {
            step /= part;
            if (::mkdir(step.c_str(), 0700) == 0) folders.push_back(step);
            else if (errno != EEXIST) return fail(ErrorKind::io, install_os_error("mkdir " + step.string()));
            struct stat st{};
            if (::lstat(step.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return fail(ErrorKind::invalid, "the package names a file as a folder: " + name);
        }
        const mode_t file_mode = mode_t(*mode) & 0755;
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == EEXIST) return fail(ErrorKind::invalid, "the package holds a name twice: " + name);
        if (fd < 0) return fail(ErrorKind::io, install_os_error("create " + file.string()));
        Status written = ok();
        for (std::uint64_t left = *size; left > 0 && written;) {
            std::size_t n = std::size_t(std::min<std::uint64_t>(left, chunk.size()));
            written = in.read(chunk.data(), n);
            if (written) written = write_all_fd(fd, chunk.data(), n);
            left -= n;
        }
        if (written && ::fchmod(fd, file_mode) != 0) written = fail(ErrorKind::io, install_os_error("chmod " + file.string()));
        if (written && ::fsync(fd) != 0) written = fail(ErrorKind::io, install_os_error("fsync " + file.string()));
        ::close(fd);
        if (!written) return written;
        // The archive pads each file to whole blocks.
        if (std::size_t pad = std::size_t((512 - *size % 512) % 512); pad > 0)
            if (auto r = in.read(chunk.data(), pad); !r) return r;
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        if (it->native() != into.native() && ::chmod(it->c_str(), 0755) != 0)
            return fail(ErrorKind::io, install_os_error("chmod " + it->string()));
        if (auto s = sync_path(*it); !s) return s;
    }
    return ok();
}

// Whether this user may replace the entry: its own, and writable by it.
Status owned_and_writable(const fs::path& path, bool must_be_folder) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return fail(ErrorKind::refused, install_os_error(path.string()));
    if (must_be_folder && !S_ISDIR(st.st_mode)) return fail(ErrorKind::refused, path.string() + " is not a folder");
    if (st.st_uid != ::geteuid())
        return fail(ErrorKind::refused,
                    "the installed files are not yours to replace: " + path.string() + " belongs to another user");
    if (::access(path.c_str(), W_OK) != 0 && !S_ISLNK(st.st_mode))
        return fail(ErrorKind::refused, "the installed files are not yours to replace: " + path.string() + " is not writable");
    return ok();
}

Status parent_writable(const fs::path& path) {
    fs::path parent = path.parent_path();
    if (::access(parent.c_str(), W_OK | X_OK) != 0)
        return fail(ErrorKind::refused, "the installed files are not yours to replace: " + parent.string() + " is not writable");
    return ok();
}

// Renames `fresh` to `target` and `target` to `fresh` at once; where the file system cannot, with two renames
// (the old one moved aside first, moved back when the second fails).
Status exchange_paths(const fs::path& fresh, const fs::path& target) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return ok();
    if (errno != EINVAL && errno != ENOSYS) return fail(ErrorKind::io, install_os_error("rename " + target.string()));
    fs::path aside = target.parent_path() / ("." + target.filename().string() + "-old-" + std::to_string(::getpid()));
    if (::rename(target.c_str(), aside.c_str()) != 0) return fail(ErrorKind::io, install_os_error("rename " + target.string()));
    if (::rename(fresh.c_str(), target.c_str()) != 0) {
        Status failed = fail(ErrorKind::io, install_os_error("rename " + fresh.string()));
        (void)::rename(aside.c_str(), target.c_str());
        return failed;
    }
    if (::rename(aside.c_str(), fresh.c_str()) != 0) return fail(ErrorKind::io, install_os_error("rename " + aside.string()));
    return ok();
}

std::string staging_prefix(const fs::path& target) { return "." + target.filename().string() + "-update-"; }

// What an earlier attempt that did not finish left beside the install.
void remove_left_staging(const fs::path& target) {
    std::error_code ec;
    const std::string prefix = staging_prefix(target);
    for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(prefix)) continue;
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid == ::geteuid() && !S_ISLNK(st.st_mode)) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}

}  // namespace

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
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end; !ec && it != end; it.increment(ec)) {
        if (++seen > UnpackLimits{}.max_entries) return fail(ErrorKind::refused, "the program's folder holds too many files");
        if (auto s = owned_and_writable(it->path(), false); !s) return s;
    }
    if (ec) return fail(ErrorKind::refused, "the program's folder cannot be read: " + ec.message());
    return ok();
}

Status replace_install_folder(const fs::path& folder, ByteView package, const std::string& program_name,
                              const UnpackLimits& limits) {
    if (auto s = check_replaceable_folder(folder); !s) return s;
    remove_left_staging(folder);
    std::string pattern = (folder.parent_path() / (staging_prefix(folder) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail(ErrorKind::io, install_os_error("mkdtemp beside " + folder.string()));
    const fs::path staging = pattern;
    auto discard = [&] {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    };
    Status done = unpack_package(package, staging, limits);
    struct stat st{};
    if (done && (::lstat((staging / kInstallMarker).c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
        done = fail(ErrorKind::invalid,
                    std::string("the package is not a self-contained install (it holds no ") + kInstallMarker + ")");
    if (done && (::lstat((staging / program_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0))
        done = fail(ErrorKind::invalid, "the package holds no program " + program_name);
    if (done && ::chmod(staging.c_str(), 0755) != 0) done = fail(ErrorKind::io, install_os_error("chmod " + staging.string()));
    if (done) done = exchange_paths(staging, folder);
    if (done) done = sync_path(folder.parent_path());
    // After the exchange the staging name holds the old files; they go either way.
    discard();
    return done;
}

Status check_replaceable_file(const fs::path& file) {
    if (file.empty() || !file.is_absolute()) return fail(ErrorKind::refused, "the program's file is not known");
    if (auto s = owned_and_writable(file, false); !s) return s;
    return parent_writable(file);
}

Status replace_install_file(const fs::path& file, ByteView package) {
    if (auto s = check_replaceable_file(file); !s) return s;
    remove_left_staging(file);
    return platform::write_file_atomically(file, package, platform::AtomicWrite{0755, staging_prefix(file)});
}

}  // namespace vn::desktop
