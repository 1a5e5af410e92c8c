/*
 * Holds at most one pending restart request behind a mutex and carries it out by replacing the
 * process image with execv. exec_restart tries the program, then the way back, then the program
 * once more. A successful exec does not return, so each status that comes back from the exec
 * functions is an error.
 */
#include "platform/restart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/folders.h"

namespace vn::platform {

namespace {
std::mutex restart_mutex;
std::optional<RestartRequest> restart_program;
}  // namespace

void request_restart(RestartRequest request) {
    std::lock_guard lock(restart_mutex);
    restart_program = std::move(request);
}

std::optional<RestartRequest> restart_request() {
    std::lock_guard lock(restart_mutex);
    // Returns a copy: the request stays stored, and its `held` pointer gains another owner.
    return restart_program;
}

Status exec_program(const std::filesystem::path& program, int argc, char** argv) {
    std::vector<std::string> words{program.string()};
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i] ? argv[i] : "");
    // Pointers are taken only once `words` is complete, because growing the vector could move the
    // strings.
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    // The new process takes the mask it inherits as the user's: it gets the user's, not our private one.
    const auto user_mask = user_creation_mask();
    mode_t ours = 0;
    if (user_mask) ours = ::umask(mode_t(*user_mask & 0777u));
    ::execv(program.c_str(), args.data());
    // Saved at once, before later calls can overwrite errno.
    const int error = errno;
    if (user_mask) ::umask(ours);
    return fail_coded(ErrorKind::io, "restart", "cannot start " + program.string() + ": " + std::strerror(error));
}

Status exec_restart(const RestartRequest& request, int argc, char** argv) {
    if (request.hand_on) ::setenv(request.hand_on->first.c_str(), request.hand_on->second.c_str(), 1);
    Status started = exec_program(request.program, argc, argv);
    // Reached only when the exec failed; the old program must not inherit what was meant for the
    // new one.
    if (request.hand_on) ::unsetenv(request.hand_on->first.c_str());
    if (!request.way_back) return started;
    if (auto back = request.way_back(); !back)
        return fail_coded(ErrorKind::io, "restart", started.error().message + "; the old program could not be put back: " + back.error().message);
    Status again = exec_program(request.program, argc, argv);
    return fail_coded(ErrorKind::io, "restart", started.error().message + "; the old program is back but " + again.error().message);
}

}  // namespace vn::platform
