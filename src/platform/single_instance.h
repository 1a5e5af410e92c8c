// One running instance per user: the first start listens on a Unix socket in a private folder; a later
// start hands its argument list and working folder to it and ends.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "platform/shell.h"

namespace vn::platform {

struct HandOver {
    std::vector<std::string> args;
    std::string cwd;
    // The launcher's token of the second start (its startup notification id on X11, its activation token on
    // Wayland), with which the running instance raises its window; empty when it had none.
    std::string startup_id;
    bool operator==(const HandOver&) const = default;
};

class SingleInstance {
public:
    struct Options {
        std::string name = "com.varnelo.mail";
        size_t max_message = size_t(1) << 20;  // larger hand-overs are refused
    };

    // $XDG_RUNTIME_DIR/<name>, else /tmp/<name>-<uid>; created 0700 and refused when it is a link,
    // not a folder or not ours.
    static Result<std::filesystem::path> folder(const std::string& name);

    // Becomes the running instance (a stale socket without a listener is taken over), or finds the one
    // that runs.
    static Result<std::unique_ptr<SingleInstance>> claim(const Options& options);
    static Result<std::unique_ptr<SingleInstance>> claim() { return claim(Options{}); }

    // A second start's link to the running instance listening on `socket` (named by the data folder's
    // lock: its runtime folder may differ from ours); fails when it does not answer or is another user's.
    static Result<std::unique_ptr<SingleInstance>> reach(const std::filesystem::path& socket, const Options& options);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    bool is_primary() const { return primary_; }
    const std::filesystem::path& socket_path() const { return socket_path_; }

    // Second start: passes the hand-over on; succeeds once the running instance has taken it (waiting up
    // to 20 s in all, longer than the running instance gives a connection). A connection the running
    // instance lets go untaken (too many peers at once) is followed by a new one within that time.
    Status hand_over(const HandOver& hand_over);

    // Running instance: takes hand-overs on a thread of its own, side by side, each within 5 s of its
    // connection, and calls on_hand_over with each on the shell's main thread. Only a peer of our own
    // user id is heard.
    void listen(Shell& shell, std::function<void(HandOver)> on_hand_over);

private:
    SingleInstance() = default;
    void serve(Shell& shell, const std::function<void(HandOver)>& on_hand_over);
    // A connection's whole message has arrived: a valid one is acknowledged and passed on.
    void take_one(int fd, const std::string& msg, Shell& shell, const std::function<void(HandOver)>& on_hand_over);

    Options options_;
    bool primary_ = false;
    std::filesystem::path socket_path_;
    int lock_fd_ = -1;
    int socket_fd_ = -1;  // listening socket, or the connection of a second start
    int wake_pipe_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace vn::platform
