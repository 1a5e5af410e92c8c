#include "platform/restart.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace vn::platform {

namespace {
std::mutex restart_mutex;
std::optional<std::filesystem::path> restart_program;
}  // namespace

void request_restart(std::filesystem::path program) {
    std::lock_guard lock(restart_mutex);
    restart_program = std::move(program);
}

std::optional<std::filesystem::path> restart_request() {
    std::lock_guard lock(restart_mutex);
    return restart_program;
}

Status exec_program(const std::filesystem::path& program, int argc, char** argv) {
    std::vector<std::string> words{program.string()};
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i] ? argv[i] : "");
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    ::execv(program.c_str(), args.data());
    return fail_coded(ErrorKind::io, "restart", "cannot start " + program.string() + ": " + std::strerror(errno));
}

}  // namespace vn::platform
