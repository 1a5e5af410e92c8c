/*
 * Finds a newer release on the update server, installs it and asks for a restart. check_for_update
 * fetches and reads the manifest and, for a newer version only, puts the release into the pending
 * slot; install_update copies it from there, takes the install lock, streams the package into a
 * file, verifies the mapped bytes and only then puts them in place. A StagedInstall owns the lock
 * and the files throughout, so an early return removes the download and frees the lock. Both entry
 * points report failures as JSON answers. The loop at the end repeats the check and announces what
 * it finds.
 */
#include "desktop/updater.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <asio.hpp>

#include "api/desktop_commands.h"
#include "api/events.h"
#include "common/encoding.h"
#include "common/form_urlencoded.h"
#include "common/url.h"
#include "common/runtime.h"
#include "desktop/update_install.h"
#include "desktop/update_signature.h"
#include "gate/client_settings.h"
#include "platform/clock.h"
#include "state/state.h"

#ifndef VARNELO_UPDATE_PLATFORM
#define VARNELO_UPDATE_PLATFORM "linux"
#endif
#ifndef VARNELO_UPDATE_ARCH
#define VARNELO_UPDATE_ARCH "x86_64"
#endif
#ifndef VARNELO_INSTALLER_KIND
// An empty kind stands for the self-contained folder: installable and put_in_place both take it as
// that case.
#define VARNELO_INSTALLER_KIND ""
#endif

namespace vn::desktop {

namespace {

// The two answers differ in shape: a failed check carries "available": false, a failed install
// "ok": false, each with the reason under "error".
json check_failure(std::string text) { return json{{"available", false}, {"error", std::move(text)}}; }
json install_failure(std::string text) { return json{{"error", std::move(text)}, {"ok", false}}; }

// redirects: how many the client follows itself, to any http or https address.
Result<std::shared_ptr<gate::HttpClient>> client_for(const UpdaterSetup& setup, const std::string& server,
                                                     std::size_t max_body, unsigned redirects) {
    // The settings come from the setup's own callback when it has one; the limits below are then
    // set over whatever either source chose.
    gate::HttpClientSettings settings =
        setup.client_settings ? setup.client_settings(server) : gate::configure_http_client(server);
    // This applies to the package download as well as to the manifest, since both build their
    // client here.
    settings.total_timeout = setup.request_timeout;
    // The client's limit lies one byte above the cap; for a package, download_package's own count
    // keeps the exact cap.
    settings.max_body_bytes = max_body + 1;
    // Both callers pass 0, because fetch_manifest and download_package follow redirects themselves
    // under different rules.
    settings.redirects = gate::RedirectPolicy{redirects, false};
    return gate::HttpClient::create(std::move(settings));
}

// A redirect the manifest's fetch refuses: its own text is the reason, where a transport failure's is not.
constexpr std::string_view kRedirect = "redirect";

// The manifest from the check address. Redirects are followed only within the server's origin: the
// manifest names the release and where its package lies, so another server (another port included) must
// not answer for this one.
asio::awaitable<Result<gate::HttpResponse>> fetch_manifest(gate::HttpClient& client, std::string url) {
    // Later hops are compared with this first origin, not with the hop before them.
    auto origin = Url::parse(url);
    if (!origin) co_return fail(ErrorKind::invalid, "the check address cannot be read");
    // Hops 0 to 5 make six requests at most, so five redirects can be followed; a sixth redirect
    // falls out of the loop and is refused.
    for (int hop = 0; hop <= 5; ++hop) {
        gate::HttpRequest request;
        request.url = url;
        request.headers = {{"Accept", "application/json"}};
        auto answer = co_await client.send(std::move(request));
        if (!answer) co_return answer;
        // Any other status, 304 included, goes back to the caller, which decides what it means.
        if (answer->status != 301 && answer->status != 302 && answer->status != 303 && answer->status != 307 &&
            answer->status != 308)
            co_return answer;
        auto location = gate::header_value(answer->headers, "location");
        auto base = Url::parse(url);
        // A relative location is resolved against the address just asked, not the first one. A
        // missing header and an unreadable address end in the same failure.
        auto next = location && base ? Url::parse(*location, &*base) : Result<Url>(fail(ErrorKind::invalid));
        if (!next) co_return fail_coded(ErrorKind::network, kRedirect, "the update server redirected without a usable location");
        if (next->origin() != origin->origin())
            co_return fail_coded(ErrorKind::network, kRedirect,
                                 "the update server redirected to another server (" + next->origin() + ")");
        url = next->href();
    }
    co_return fail_coded(ErrorKind::network, kRedirect, "the update server redirected too often");
}

// A member that is missing, null or of another type gives none, so null notes count as no notes.
std::optional<std::string> text_member(const json& o, const char* name) {
    auto it = o.find(name);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The release of a manifest for this target, or the reason it cannot be read.
Result<PendingUpdate> read_manifest(const Bytes& body, const std::string& target) {
    auto parsed = parse_json_no_duplicates(to_string(body));
    if (!parsed || !parsed->is_object()) return fail(ErrorKind::invalid, "the update manifest is not a JSON object");
    const json& m = *parsed;
    PendingUpdate r;
    auto version = text_member(m, "version");
    // Comparing the version with itself is a validity test: the result is empty only when the text
    // does not parse. A leading "v" passes here too, and is removed below, so "v1.4.0" is stored
    // as "1.4.0".
    if (!version || !compare_versions(*version, *version)) return fail(ErrorKind::invalid, "the manifest has no valid version");
    r.version = *version;
    if (!r.version.empty() && (r.version.front() == 'v' || r.version.front() == 'V')) r.version.erase(0, 1);
    r.notes = text_member(m, "notes");
    r.pub_date = text_member(m, "pub_date");
    // Without "platforms" the url and signature are read from the top level; otherwise from the
    // chosen entry.
    const json* source = &m;
    if (auto it = m.find("platforms"); it != m.end()) {
        if (!it->is_object()) return fail(ErrorKind::invalid, "the manifest's platforms are not an object");
        // The installer kind's own entry first, then the bare platform's.
        std::string bare = std::string(VARNELO_UPDATE_PLATFORM) + "-" + VARNELO_UPDATE_ARCH;
        // A deb build looks for "linux-x86_64-deb", then "linux-x86_64". The second is tried only
        // when the first is absent: an entry that is there but no object is an error.
        auto entry = it->find(target);
        if (entry == it->end()) entry = it->find(bare);
        if (entry == it->end() || !entry->is_object())
            return fail(ErrorKind::invalid, "the manifest has no entry for the platform " + target);
        source = &*entry;
    }
    auto url = text_member(*source, "url");
    auto signature = text_member(*source, "signature");
    if (!url || url->empty() || !signature) return fail(ErrorKind::invalid, "the manifest has no url or signature for " + target);
    // The manifest carries the whole minisign file as base64. It is decoded once here, so
    // verify_minisign later gets the plain lines.
    auto sig = base64_decode(*signature);
    if (!sig) return fail(ErrorKind::invalid, "the manifest's signature is not base64");
    auto parsed_url = Url::parse(*url);
    if (!parsed_url || (parsed_url->scheme() != "https" && parsed_url->scheme() != "http"))
        return fail(ErrorKind::invalid, "the manifest's url is not an http or https address");
    r.url = parsed_url->href();
    r.signature = to_string(*sig);
    return r;
}

std::string transport_text(const Error& e) {
    // The size limit is recognised by its code, before the general kinds, so that it gets its own
    // text.
    if (e.code == gate::http_error::too_large) return "the download is larger than allowed";
    if (e.is(ErrorKind::timeout)) return "the request timed out or stalled";
    return "the request failed: " + (e.message.empty() ? e.code : e.message);
}

// Where one install keeps its download, under the install's lock: a staging folder beside the install
// (a self-contained folder or an AppImage), or the private package folder (deb, rpm). What is left goes
// with it, unless a restart keeps the staging folder for its way back.
struct StagedInstall {
    // Declared first, so it is destroyed last: the destructor removes the files while the lock is
    // still held, and another install cannot start among them.
    InstallLock lock;
    std::filesystem::path package;
    std::optional<std::filesystem::path> staging;
    int fd = -1;
    // Set once the staging folder holds the old install; the destructor would otherwise delete the
    // files needed for the way back.
    bool keep = false;

    explicit StagedInstall(InstallLock held) : lock(std::move(held)) {}
    StagedInstall(const StagedInstall&) = delete;
    StagedInstall& operator=(const StagedInstall&) = delete;
    ~StagedInstall() {
        close_file();
        std::error_code ignored;
        // The package lies inside the staging folder and goes with it. Errors are ignored, as a
        // destructor has nobody to report them to.
        if (staging && !keep) std::filesystem::remove_all(*staging, ignored);
        if (!staging) std::filesystem::remove(package, ignored);
    }
    void close_file() {
        // May be called repeatedly: the descriptor is set to -1 after closing, so the destructor
        // does not close a number that has since been reused.
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool package_installer_kind(const std::string& kind) { return kind == "deb" || kind == "rpm"; }

// What the install replaces: the program's folder, or the program's file (an AppImage).
std::filesystem::path install_target(const UpdaterSetup& setup) {
    // For a program /a/mail/run the target is the folder /a/mail; for an AppImage it is the file
    // itself.
    return setup.installer_kind == "appimage" ? setup.program : setup.program.parent_path();
}

// Takes the install's lock and opens the file the download streams into (0600, new); blocking.
Result<std::shared_ptr<StagedInstall>> begin_install(const UpdaterSetup& setup) {
    std::filesystem::path folder;
    if (package_installer_kind(setup.installer_kind)) {
        if (!setup.package_folder) return fail(ErrorKind::io, "no folder for the package");
        auto made = setup.package_folder();
        if (!made) return fail(ErrorKind::io, "no private folder for the package: " + made.error().message);
        folder = *made;
    } else {
        // The folder locked is the one that holds the target, so for the target /a/mail it is /a.
        // The staging folder is made there as well, which keeps the later swap a rename within one
        // folder.
        folder = install_target(setup).parent_path();
    }
    // The lock must come before the staging folder: make_staging_folder removes what earlier
    // attempts left, which without the lock could be the folder of an install still running.
    auto lock = InstallLock::take(folder);
    if (!lock) return std::unexpected(lock.error());
    // From here the lock and files have an owner, so each failure below cleans up by dropping
    // `staged`.
    auto staged = std::make_shared<StagedInstall>(std::move(*lock));
    if (package_installer_kind(setup.installer_kind)) {
        staged->package = folder / setup.package_name;
        // A file left by an earlier attempt goes first: the package is always a file of its own.
        if (::unlink(staged->package.c_str()) != 0 && errno != ENOENT) return fail(ErrorKind::io, std::strerror(errno));
    } else {
        auto staging = make_staging_folder(install_target(setup));
        if (!staging) return std::unexpected(staging.error());
        staged->staging = *staging;
        staged->package = staged_package(*staging);
    }
    // Opened for reading too, because MappedPackage maps this same descriptor. O_EXCL and
    // O_NOFOLLOW make the open fail if anything, a link included, already has the name.
    staged->fd = ::open(staged->package.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (staged->fd < 0) return fail(ErrorKind::io, "cannot write the package: " + std::string(std::strerror(errno)));
    return staged;
}

// The downloaded package as bytes to read, mapped from its file rather than copied into memory.
class MappedPackage {
public:
    // Call it after the download has finished: the size is taken once. The mapping outlasts the
    // closing of the descriptor, but the file must not be shortened while it is being read.
    static Result<MappedPackage> map(int fd) {
        struct stat st{};
        if (::fstat(fd, &st) != 0) return fail(ErrorKind::io, std::string("cannot read the package: ") + std::strerror(errno));
        MappedPackage m;
        m.size_ = std::size_t(st.st_size);
        // mmap refuses a length of zero, so an empty file stays unmapped and view() gives an empty
        // view.
        if (m.size_ == 0) return m;
        void* at = ::mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (at == MAP_FAILED) return fail(ErrorKind::io, std::string("cannot read the package: ") + std::strerror(errno));
        ::madvise(at, m.size_, MADV_SEQUENTIAL);
        m.data_ = static_cast<const std::uint8_t*>(at);
        return m;
    }
    // The source is left with a null pointer, so one object alone unmaps the memory.
    MappedPackage(MappedPackage&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    MappedPackage(const MappedPackage&) = delete;
    MappedPackage& operator=(const MappedPackage&) = delete;
    MappedPackage& operator=(MappedPackage&&) = delete;
    ~MappedPackage() {
        if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    }
    // The view is valid only while this object lives.
    ByteView view() const { return data_ ? ByteView(data_, size_) : ByteView(); }

private:
    MappedPackage() = default;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

Status write_package_bytes(int fd, ByteView chunk) {
    const std::uint8_t* p = chunk.data();
    std::size_t n = chunk.size();
    // A write may take only part of the chunk: if 4 of 10 bytes go out, the next round offers the
    // other 6. An interrupted write is repeated, and a result of zero ends with a failure instead
    // of looping forever.
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return fail(ErrorKind::io, std::string("cannot write the package: ") + std::strerror(errno));
        p += w;
        n -= std::size_t(w);
    }
    return ok();
}

// The package into its file, following up to five redirects; refused as soon as it passes the size cap or
// sends nothing for the stall limit. Only the chunk in hand is held in memory.
asio::awaitable<Status> download_package(gate::HttpClient& client, const UpdaterSetup& setup, std::string url, int fd) {
    const std::shared_ptr<const platform::SteadyClock>& clock = setup.env.steady;
    for (int hop = 0; hop <= 5; ++hop) {
        // The body of a redirect answer is written to the file like any other, so each hop starts
        // again from an empty file; otherwise the package would follow those bytes.
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
            co_return fail(ErrorKind::io, std::string("cannot write the package: ") + std::strerror(errno));
        struct Progress {
            std::size_t written = 0;
            bool too_large = false;
            bool stalled = false;
            std::optional<Error> write_failed;
            platform::SteadyTime last;
        };
        // Shared with the handlers, which are moved into the client, and read again once the
        // stream ends. Each hop gets a fresh one, so the byte count and the stall time start anew.
        auto progress = std::make_shared<Progress>();
        // Set before the request starts, so waiting for the first byte counts as a stall too.
        progress->last = clock->now();
        gate::StreamHandlers handlers;
        // Every status is let through here; it is judged after the stream has ended.
        handlers.on_head = [](const gate::HttpResponse&) { return true; };
        handlers.on_data = [progress, clock, fd, cap = setup.max_package_bytes](ByteView chunk) {
            progress->last = clock->now();
            // Tested before writing: with a cap of 100 and 90 bytes written, a chunk of 10 passes
            // and one of 11 is refused whole.
            if (progress->written + chunk.size() > cap) {
                progress->too_large = true;
                return false;
            }
            // A local file in the page cache: the write does not wait on the network.
            if (auto w = write_package_bytes(fd, chunk); !w) {
                progress->write_failed = w.error();
                return false;
            }
            progress->written += chunk.size();
            return true;
        };
        handlers.keep_going = [progress, clock, limit = setup.stall_limit] {
            // A pause of exactly the limit is still allowed; only a longer one stops the download.
            if (clock->now() - progress->last <= limit) return true;
            progress->stalled = true;
            return false;
        };
        gate::HttpRequest request;
        request.url = url;
        request.headers = {{"Accept", "application/octet-stream"}};
        auto answer = co_await client.stream(std::move(request), std::move(handlers));
        // The flags are read before the answer, so the message names the cause found by our own
        // handlers and not just that the stream was broken off.
        if (progress->too_large) co_return fail(ErrorKind::network, "download failed: the package is larger than allowed");
        if (progress->stalled) co_return fail(ErrorKind::network, "download failed: the download stalled");
        if (progress->write_failed) co_return std::unexpected(*progress->write_failed);
        if (!answer) co_return fail(ErrorKind::network, "download failed: " + transport_text(answer.error()));
        if (answer->status >= 300 && answer->status <= 399) {
            auto location = gate::header_value(answer->headers, "location");
            auto base = Url::parse(url);
            auto next = location && base ? Url::parse(*location, &*base) : Result<Url>(fail(ErrorKind::invalid));
            // Unlike for the manifest, another server is allowed here, but the scheme must still
            // be http or https.
            if (!next || (next->scheme() != "https" && next->scheme() != "http"))
                co_return fail(ErrorKind::network, "download failed: a redirect without a usable location");
            url = next->href();
            continue;
        }
        if (answer->status < 200 || answer->status > 299)
            co_return fail(ErrorKind::network, "download failed with status " + std::to_string(answer->status));
        // Write errors that the system reports late show up here, before the file is mapped and
        // verified.
        if (::fsync(fd) != 0) co_return fail(ErrorKind::io, std::string("cannot write the package: ") + std::strerror(errno));
        co_return ok();
    }
    co_return fail(ErrorKind::network, "download failed: too many redirects");
}

// Whether this install can take a package at all, asked before anything is downloaded.
Status installable(const UpdaterSetup& setup) {
    // put_in_place relies on this test: it uses the process runner and the first word of the
    // installer command without checking again.
    if (package_installer_kind(setup.installer_kind)) {
        if (!setup.env.processes || setup.installer_command.empty())
            return fail(ErrorKind::unsupported, "no package installer on this system");
        return ok();
    }
    if (setup.installer_kind == "appimage") return check_replaceable_file(setup.program);
    // Kinds such as "msi" stop here, so put_in_place can treat what is neither an AppImage nor a
    // folder as deb or rpm.
    if (!setup.installer_kind.empty())
        return fail(ErrorKind::unsupported, "the installer kind " + setup.installer_kind + " cannot be installed here");
    return check_replaceable_folder(setup.program.parent_path());
}

// Puts the verified package in place; blocking (files, the package installer). A swap gives its way back.
Result<std::optional<ReplacedInstall>> put_in_place(const UpdaterSetup& setup, StagedInstall& staged, ByteView package) {
    if (setup.installer_kind == "appimage") {
        // Linux will not execute a file that is open for writing, and the replacement starts this
        // very file with "--version", so the descriptor must be closed first.
        staged.close_file();
        auto replaced = replace_install_file(setup.program, *staged.staging, setup.env);
        if (!replaced) return std::unexpected(replaced.error());
        return std::optional<ReplacedInstall>(std::move(*replaced));
    }
    if (setup.installer_kind.empty()) {
        // The folder is unpacked from the mapped bytes that were verified, not from a second read
        // by path. The program must have the same file name in the package as in the running
        // install.
        auto replaced = replace_install_folder(setup.program.parent_path(), package, setup.program.filename().string(),
                                               *staged.staging, setup.env);
        if (!replaced) return std::unexpected(replaced.error());
        return std::optional<ReplacedInstall>(std::move(*replaced));
    }
    staged.close_file();
    std::vector<std::string> argv = setup.installer_command;
    // The package path becomes the last argument after the configured command.
    argv.push_back(staged.package.string());
    auto ran = setup.env.processes->run(argv);
    // The installer has taken what it needs; nothing of the package waits for the restart.
    ::unlink(staged.package.c_str());
    if (!ran) return fail(ErrorKind::io, "the package installer did not start: " + ran.error().message);
    if (ran->exit_code != 0)
        return fail(ErrorKind::io, "the package installer " + setup.installer_command.front() + " ended with status " +
                                   std::to_string(ran->exit_code));
    // Success without a way back: the package installer changed the system itself, and no old
    // files are kept here.
    return std::optional<ReplacedInstall>();
}

}  // namespace

std::string build_installer_kind() { return VARNELO_INSTALLER_KIND; }

// The file name ends in the kind's own extension; an unknown or empty kind gets none.
std::string build_package_name() {
    std::string_view kind = VARNELO_INSTALLER_KIND;
    if (kind == "deb") return "varnelo-mail-update.deb";
    if (kind == "rpm") return "varnelo-mail-update.rpm";
    if (kind == "appimage") return "varnelo-mail-update.AppImage";
    return "varnelo-mail-update";
}

std::string build_update_target() {
    std::string target = std::string(VARNELO_UPDATE_PLATFORM) + "-" + VARNELO_UPDATE_ARCH;
    std::string_view kind = VARNELO_INSTALLER_KIND;
    // An AppImage build gets no suffix, so its target is the bare platform, for example
    // "linux-x86_64", the same as for a self-contained folder.
    if (kind == "deb" || kind == "rpm" || kind == "msi") target += "-" + std::string(kind);
    return target;
}

std::optional<std::string> update_check_url(const std::string& server_url, const std::string& channel,
                                            const std::string& target, const std::string& running_version) {
    auto base = Url::parse(server_url);
    if (!base) return std::nullopt;
    // The path starts with a slash, so it replaces any path of the server address instead of being
    // added to it.
    auto url = Url::parse("/api/app/update", &*base);
    if (!url || url->scheme().empty() || !url->host() || url->host()->empty()) return std::nullopt;
    std::string query;
    append_query_pair(query, "channel", channel);
    append_query_pair(query, "target", target);
    append_query_pair(query, "version", running_version);
    url->set_query(query);
    url->set_fragment(std::nullopt);
    return url->href();
}

// The slot is written only when a newer release is found. After a failed check, or one that finds
// nothing, an earlier find stays there and can still be installed.
asio::awaitable<json> check_for_update(std::shared_ptr<const UpdaterSetup> setup, std::string channel,
                                       std::shared_ptr<PendingUpdateSlot> pending) {
    const std::string server = setup->server_url ? setup->server_url() : std::string();
    auto url = update_check_url(server, channel, setup->target, setup->running_version);
    if (!url) co_return json{{"available", false}, {"error", "adresse"}};
    auto client = client_for(*setup, server, setup->max_manifest_bytes, 0);
    if (!client) co_return check_failure("the updater could not be set up: " + client.error().message);
    auto answer = co_await fetch_manifest(**client, *url);
    if (!answer)
        co_return check_failure(answer.error().code == kRedirect ? answer.error().message : transport_text(answer.error()));
    // Must come before the range test: 204 lies within 200 to 299, and its empty body would then
    // be reported as a broken manifest.
    if (answer->status == 204) co_return json{{"available", false}};
    if (answer->status < 200 || answer->status > 299)
        co_return check_failure("the update server answered status " + std::to_string(answer->status));
    auto release = read_manifest(answer->body, setup->target);
    if (!release) co_return check_failure(release.error().message);
    auto newer = compare_versions(release->version, setup->running_version);
    // Only a strictly higher version counts. While 1.4.0 is running, a manifest with 1.4.0 or
    // 1.4.0-rc.1 gives no update, and 1.10.0 does.
    if (!newer || *newer <= 0) co_return json{{"available", false}};
    // Kept so that the install configures its client for the server that was asked, not for the
    // host of the package.
    release->proxy_server = server;
    json found{{"available", true}, {"version", release->version}, {"notes", nullptr}};
    if (release->notes) found["notes"] = *release->notes;
    // The release is moved away here, so the answer has to be built from it first.
    pending->with([&](std::optional<PendingUpdate>& slot) { slot = std::move(*release); });
    co_return found;
}

asio::awaitable<json> install_update(std::shared_ptr<const UpdaterSetup> setup, std::shared_ptr<PendingUpdateSlot> pending) {
    // Copied, not taken: after a failure the user can try again without a new check, and a check
    // that runs meanwhile cannot change the release being installed.
    auto release = pending->with([](std::optional<PendingUpdate>& slot) { return slot; });
    if (!release) co_return install_failure("kein Update");
    // Installed files that are not the user's to replace are found out before the download, and the program
    // goes on running.
    if (auto can = installable(*setup); !can) co_return install_failure(can.error().message);
    // One install at a time: the lock is held from here to the restart (or the failure).
    const UpdaterSetup& s = *setup;
    // The references stay valid because this coroutine's own shared pointer keeps the setup alive
    // while the blocking work runs.
    auto begin = [&s] { return begin_install(s); };
    auto begun = co_await run_blocking_here(begin);
    if (!begun) co_return install_failure(begun.error().message);
    // Each early return below drops this pointer, which removes the download and frees the lock.
    std::shared_ptr<StagedInstall> staged = std::move(*begun);
    // The download follows its redirects itself (download_package); what the package holds is checked by
    // its signature.
    auto client = client_for(*setup, release->proxy_server.value_or(release->url), setup->max_package_bytes, 0);
    if (!client) co_return install_failure("the updater could not be set up: " + client.error().message);
    auto downloaded = co_await download_package(**client, *setup, release->url, staged->fd);
    if (!downloaded) co_return install_failure(downloaded.error().message);
    // One mapping serves both the signature check and the unpacking. It lives in this coroutine
    // until the end, so the view handed to the blocking work stays valid.
    auto mapped = MappedPackage::map(staged->fd);
    if (!mapped) co_return install_failure(mapped.error().message);

    // Nothing is unpacked or started before the package's signature and its signed version hold.
    auto comment = verify_minisign(setup->public_key_file, release->signature, mapped->view());
    if (!comment) co_return install_failure(comment.error().message);
    auto signed_version = trusted_comment_version(*comment);
    if (!signed_version) co_return install_failure("the signature names no version");
    // A valid signature alone is not enough: an older package, signed as 1.0.0 but announced as
    // 2.0.0, is refused here. A signed text that is no version gives an empty result, which
    // differs from 0 and is refused too.
    if (compare_versions(*signed_version, release->version) != std::optional<int>(0))
        co_return install_failure("the signed version " + *signed_version + " is not the announced " + release->version);

    const ByteView verified = mapped->view();
    StagedInstall& in = *staged;
    auto put = [&s, &in, verified] { return put_in_place(s, in, verified); };
    auto placed = co_await run_blocking_here(put);
    if (!placed) co_return install_failure(placed.error().message);
    if (staged->staging) {
        // The package has been unpacked (or renamed into place): only the old files stay for the way back.
        std::error_code ignored;
        // An AppImage package has already been renamed away, so a missing file is expected and the
        // error ignored.
        std::filesystem::remove(staged->package, ignored);
    }
    // Runs only after the files are in place, since every earlier failure leaves the program
    // running and still in need of what this tears down.
    if (setup->clean_up_before_exit) setup->clean_up_before_exit();
    platform::RestartRequest restart;
    restart.program = setup->program;
    // Empty after a deb or rpm install, which then restarts without a way back.
    if (*placed) {
        // The old files stay in the staging folder until the new program runs: a failed start puts them back.
        staged->keep = true;
        restart.way_back = std::move((*placed)->put_back);
        // Tells the new program which folder to remove once it runs.
        restart.hand_on = std::pair<std::string, std::string>(kPreviousInstallVariable, staged->staging->string());
    }
    // The restart request shares ownership, so the lock and the staging folder outlast this
    // coroutine.
    restart.held = staged;
    if (setup->restart) setup->restart(std::move(restart));
    // Only reached while the program is ending.
    co_return json{{"ok", true}};
}

UpdateLoopOptions default_update_loop_options(std::shared_ptr<const platform::SteadyClock> clock) {
    UpdateLoopOptions options;
    // The coroutine reads the clock through this function object, so the options must outlive each
    // wait; run_update_check_loop holds them by value. This wait gives true every time; a
    // replacement that gives false ends the loop.
    options.wait = [clock = std::move(clock)](std::chrono::seconds delay) -> asio::awaitable<bool> {
        co_await clock->wait_for(delay);
        co_return true;
    };
    return options;
}

asio::awaitable<void> run_update_check_loop(std::shared_ptr<State> state, UpdateLoopOptions options) {
    // The policy is read once, at the start; a later change does not stop a running loop.
    if (state->policies.disable_updates) co_return;
    // The first check comes a minute after the loop starts, not at once.
    if (!co_await options.wait(std::chrono::seconds(60))) co_return;
    for (;;) {
        // Tested anew each round. A server configured just after this test is therefore first
        // asked in the next round.
        if (state->gate && state->gate->configured.load()) {
            auto hooks = get_desktop_hooks(*state);
            std::string channel = update_channel(*state);
            auto check = hooks->start_update_check(std::move(channel));
            json answer = co_await std::move(check);
            // The hooks are held while the check runs and let go before the long wait, so that the
            // loop does not keep them alive for hours.
            hooks.reset();
            // Only a boolean true counts, so a failed check passes silently and is repeated next
            // round. An update that is not installed is announced again each time.
            if (auto it = answer.find("available"); it != answer.end() && it->is_boolean() && it->get<bool>()) {
                json version = nullptr;
                if (auto v = answer.find("version"); v != answer.end()) version = *v;
                push_app_event(*state, json{{"kind", "update"}, {"version", std::move(version)}});
            }
        }
        // Six hours, counted from the end of this round.
        if (!co_await options.wait(std::chrono::seconds(21600))) co_return;
    }
}

}  // namespace vn::desktop
