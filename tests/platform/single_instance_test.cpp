// One instance per user: two real processes, the private folder, stale sockets and refused peers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <future>

#include "child_process.h"
#include "common/json.h"
#include "platform/fake_shell.h"
#include "platform/single_instance.h"
#include "testkit.h"

namespace vn::test {
namespace {

namespace fs = std::filesystem;
using platform::HandOver;
using platform::SingleInstance;

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
// SOCK_CLOEXEC keeps the connection out of programs the test starts later; a copy inherited there
// would hold it open after the test closed its own.
int socket_fd_connected(const fs::path& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Points this test process (and the programs it starts) at a fresh runtime folder.
struct RuntimeDir {
    // Declared first because the three variables below take their values from it. Members are
    // destroyed in reverse order, so the folder also outlives them.
    TempDir dir;
    // The programs' data stays in the folder too, never in the user's home.
    test::ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().string()};
    test::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    fs::path folder() const { return dir / "com.varnelo.mail"; }
};

TEST(SingleInstance, SecondStartHandsItsArgumentsToTheRunningProgramAndEnds) {
    RuntimeDir rt;
    ChildProcess first({binary_path()});
    // Waiting for the ready line settles who is first. Without it the second process could win the
    // race and become the running instance itself.
    ASSERT_TRUE(first.read_until("{\"op\":\"ready\"}"));

    TempDir cwd;
    // The words after the script become $0, $1 and $2, so "sh" only fills $0 and the paths need no
    // quoting inside the script. exec replaces the shell, which makes the exit code below the
    // program's own.
    auto second = run_process({"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" mailto:a@b.example", "sh",
                               cwd.path().string(), binary_path()});
    EXPECT_EQ(second.exit_code, 0) << second.out;
    EXPECT_EQ(second.out, "");

    auto line = first.read_line();
    ASSERT_TRUE(line);
    auto j = parse_ordered_json(*line);
    ASSERT_TRUE(j) << *line;
    // The ordered type makes the order of members count too: op, args, cwd. The folder is compared
    // in canonical form because a temp path that runs through a link would differ from the
    // resolved one.
    EXPECT_EQ(*j, (ordered_json{{"op", "second_instance"},
                                {"args", {binary_path(), "mailto:a@b.example"}},
                                {"cwd", fs::canonical(cwd.path()).string()}}));
    // The running program brings its main window forward.
    EXPECT_EQ(first.read_line(), R"({"op":"window_shown","window":"main"})");
    EXPECT_EQ(first.read_line(), R"({"op":"window_unminimized","window":"main"})");
    EXPECT_EQ(first.read_line(), R"({"op":"window_focused","window":"main"})");

    // No second loop ever ran: a third start without arguments comes forward the same way.
    EXPECT_EQ(run_process({binary_path()}).exit_code, 0);
    EXPECT_TRUE(first.read_until("\"second_instance\""));

    first.close_input();
    EXPECT_TRUE(first.read_until("\"exit\""));
    EXPECT_EQ(first.wait(), 0);
}

// A connection to the running instance's socket that sends `payload` and then stays open, silent.
int silent_peer(const fs::path& socket, const std::string& payload) {
    int fd = socket_fd_connected(socket);
    // A listener that has already hung up would raise SIGPIPE and end the whole test run;
    // MSG_NOSIGNAL turns that into a failed send, which is ignored here.
    if (fd >= 0 && !payload.empty()) (void)send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
    return fd;
}

TEST(SingleInstance, StallingPeersDoNotKeepARealSecondStartOut) {
    RuntimeDir rt;
    ChildProcess first({binary_path()});
    ASSERT_TRUE(first.read_until("{\"op\":\"ready\"}"));
    auto socket = rt.folder() / "instance.sock";
    // More silent peers than the listen queue holds, one that dripped a first byte, one with garbage.
    std::vector<int> peers;
    for (int i = 0; i < 20; ++i) peers.push_back(silent_peer(socket, ""));
    peers.push_back(silent_peer(socket, "{"));
    peers.push_back(silent_peer(socket, "garbage\n"));
    // All 22 connections (20 silent, one with a lone brace, one with garbage) must stand, or the
    // second start below would not meet the crowd this test is about.
    for (int fd : peers) ASSERT_GE(fd, 0);

    // A second start that names another shell backend (the first runs the pipe shell: no display) still
    // only hands over.
    auto second = run_process({binary_path(), "--shell=gtk", "mailto:a@b.example"});
    EXPECT_EQ(second.exit_code, 0) << second.out;
    auto line = first.read_until("\"second_instance\"");
    ASSERT_TRUE(line);
    // Only two arguments arrive: --shell=gtk was on the command line but is not part of what is
    // handed over.
    EXPECT_EQ(parse_ordered_json(*line).value_or(nullptr)["args"],
              (ordered_json{binary_path(), "mailto:a@b.example"}));

    // The peers are closed only now, so the hand-over above had to get through while the test
    // still held its end of each one.
    for (int fd : peers) close(fd);
    first.close_input();
    EXPECT_TRUE(first.read_until("\"exit\""));
    EXPECT_EQ(first.wait(), 0);
}

// A running instance crowded by other peers lets a second start's connection go untaken: the second
// start connects again within its wait. The running side here is the test's own: it holds the lock and
// drops the first two connections before it takes the third.
TEST(SingleInstance, ASecondStartWhoseConnectionIsDroppedTriesAgain) {
    RuntimeDir rt;
    auto folder = SingleInstance::folder("com.varnelo.mail");
    ASSERT_TRUE(folder) << folder.error().text();
    int lock = open((*folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    // flock belongs to the open file description, not the process, so this lock shuts out the
    // claim() below although both run in the same process. LOCK_NB makes a lock held elsewhere
    // fail the test at once, not hang it.
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (*folder / "instance.sock").c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 8), 0);

    auto second = SingleInstance::claim();
    ASSERT_TRUE(second) << second.error().text();
    ASSERT_FALSE((*second)->is_primary());
    const HandOver sent{{"varnelo-mail", "mailto:a@b.example"}, "/tmp", {}};
    // hand_over waits for an answer that this thread gives further down, so it has to run on a
    // thread of its own; called directly, it would wait for a listener that is not being served.
    auto handed = std::async(std::launch::async, [&] { return (*second)->hand_over(sent); });

    for (int dropped = 0; dropped < 2; ++dropped) {
        int fd = accept(listener, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        // Closing without an answer is what tells the sender that its message was not taken. Only
        // the byte "1" counts as taken.
        close(fd);
    }
    int fd = accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    std::string msg;
    char buf[4096];
    // The message has no length prefix: it ends where the sender shuts down its writing side and
    // recv returns 0. The answer can therefore go out only after this loop, on the half that is
    // still open.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) msg.append(buf, size_t(n));
    ASSERT_EQ(send(fd, "1", 1, MSG_NOSIGNAL), 1);
    close(fd);
    auto result = handed.get();
    EXPECT_TRUE(result) << result.error().text();
    auto got = parse_json(msg);
    ASSERT_TRUE(got) << msg;
    EXPECT_EQ((*got)["args"].size(), 2u);
    close(listener);
    close(lock);
}

TEST(SingleInstance, StaleSocketIsTakenOver) {
    RuntimeDir rt;
    // A socket file left by a program that died: bound once, nobody listens.
    auto folder = SingleInstance::folder("com.varnelo.mail");
    ASSERT_TRUE(folder) << folder.error().text();
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (*folder / "instance.sock").string();
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Closing a bound Unix socket leaves its file in place. A plain bind to the same path would
    // then fail with EADDRINUSE, so the program has to clear the file before it can listen.
    close(fd);
    ASSERT_TRUE(fs::exists(path));

    ChildProcess first({binary_path()});
    EXPECT_TRUE(first.read_until("{\"op\":\"ready\"}"));
    EXPECT_EQ(run_process({binary_path(), "x"}).exit_code, 0);
    EXPECT_TRUE(first.read_until("\"second_instance\""));
}

TEST(SingleInstance, HandOverInProcessKeepsEveryByte) {
    RuntimeDir rt;
    auto primary = SingleInstance::claim();
    ASSERT_TRUE(primary) << primary.error().text();
    ASSERT_TRUE((*primary)->is_primary());
    struct stat st {};
    ASSERT_EQ(lstat(rt.folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    platform::FakeShell shell;
    shell.start();
    // A promise takes one value, so a second call of the handler would throw. The flag is read
    // inside the handler because it is the handler's thread that matters.
    std::promise<std::pair<HandOver, bool>> got;
    (*primary)->listen(shell, [&](HandOver h) { got.set_value({std::move(h), shell.on_main_thread()}); });

    auto secondary = SingleInstance::claim();
    ASSERT_TRUE(secondary);
    EXPECT_FALSE((*secondary)->is_primary());
    // The arguments are picked to break a careless encoding: \xe9 alone is not valid UTF-8 and
    // cannot stand in a JSON string as it is, the empty one could be lost, and "a b" could be
    // split.
    HandOver sent{{"/usr/bin/varnelo-mail", std::string("caf\xe9.eml"), "", "--mapi", "a b"}, "/home/x y", "dock-7_TIME1234"};
    ASSERT_TRUE((*secondary)->hand_over(sent));
    auto [received, on_main] = got.get_future().get();
    EXPECT_EQ(received, sent);
    EXPECT_TRUE(on_main);
}

TEST(SingleInstance, OversizedAndMalformedHandOversAreDropped) {
    RuntimeDir rt;
    SingleInstance::Options options;
    options.max_message = 4096;
    auto primary = SingleInstance::claim(options);
    ASSERT_TRUE(primary);
    platform::FakeShell shell;
    shell.start();
    std::atomic<int> calls{0};
    (*primary)->listen(shell, [&](HandOver) { ++calls; });

    // Speaks the wire form by hand and gives back "1" for taken, an empty string for hung up
    // without an answer, and "no connect" if it never got through, so that a failed connection
    // cannot pass for a refusal.
    auto send_raw = [&](const std::string& payload) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, (*primary)->socket_path().c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::string("no connect");
        size_t off = 0;
        while (off < payload.size()) {
            ssize_t n = send(fd, payload.data() + off, payload.size() - off, MSG_NOSIGNAL);
            // A listener may hang up midway through a message that is too long. The rest is then
            // pointless, and the recv below reports the refusal.
            if (n <= 0) break;
            off += size_t(n);
        }
        shutdown(fd, SHUT_WR);
        char ack = 0;
        ssize_t n = recv(fd, &ack, 1, 0);
        close(fd);
        return n == 1 ? std::string(1, ack) : std::string();
    };
    EXPECT_EQ(send_raw(R"({"args":[],"cwd":""})"), "1");  // the form that is taken
    // Leading spaces are valid JSON, so only the size can be the reason here: 8192 + 20 = 8212
    // bytes against a limit of 4096.
    EXPECT_EQ(send_raw(std::string(8192, ' ') + R"({"args":[],"cwd":""})"), "");
    EXPECT_EQ(send_raw("not json"), "");
    // Arguments travel encoded, so a string that does not decode is refused, as is a number in
    // place of a string on the next line.
    EXPECT_EQ(send_raw(R"({"args":["!!"],"cwd":""})"), "");
    EXPECT_EQ(send_raw(R"({"args":[1],"cwd":""})"), "");
    // Handler calls run on the shell's thread. Counting before it is idle could miss a call that
    // is still queued.
    shell.wait_idle();
    EXPECT_EQ(calls.load(), 1);
}

TEST(SingleInstance, PeerOfAnotherUserIsNotHeard) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    RuntimeDir rt;
    auto primary = SingleInstance::claim();
    ASSERT_TRUE(primary);
    platform::FakeShell shell;
    shell.start();
    std::atomic<int> calls{0};
    (*primary)->listen(shell, [&](HandOver) { ++calls; });
    // Open the way on purpose, so that only the peer check stands between.
    chmod(rt.dir.path().c_str(), 0755);
    chmod(rt.folder().c_str(), 0755);
    // Connecting to a Unix socket needs write permission on its file, so the mode must be opened
    // as well as the folders above it. This comes after claim(), which makes the folder private.
    chmod((*primary)->socket_path().c_str(), 0777);

    std::string path = (*primary)->socket_path().string();
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first, since a process that has given up root may no longer change it.
        // Exit codes: 0 refused, 1 answered, 2 could not switch user, 3 could not connect.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
        const char msg[] = R"({"args":[],"cwd":""})";
        // The listener may already have hung up: then the send fails, which is a refusal as well.
        if (send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL) < 0) _exit(0);
        shutdown(fd, SHUT_WR);
        char ack = 0;
        // The sense is turned round: receiving a byte is the failure, and end of stream or an
        // error is the refusal the test wants.
        _exit(recv(fd, &ack, 1, 0) == 1 ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the foreign peer got an answer (or could not try)";
    shell.wait_idle();
    EXPECT_EQ(calls.load(), 0);
}

TEST(SingleInstance, FolderThatIsALinkOrForeignIsRefused) {
    TempDir base;
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", base.path().string());
    TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), base / "com.varnelo.mail");
    // The link's target belongs to the same user and would do as a folder, yet the claim fails:
    // the link itself is the reason.
    auto claimed = SingleInstance::claim();
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().code, "unsafe_folder");

    fs::remove(base / "com.varnelo.mail");
    fs::create_directory(base / "com.varnelo.mail");
    chmod((base / "com.varnelo.mail").c_str(), 0755);
    auto loose = SingleInstance::folder("com.varnelo.mail");
    ASSERT_TRUE(loose) << loose.error().text();
    struct stat st {};
    ASSERT_EQ(lstat(loose->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "our own folder is made private again";

    // Only root can give a folder away. Unlike the loose mode above, a foreign owner is not
    // repaired but refused.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(loose->c_str(), 65534, 65534), 0);
        auto foreign = SingleInstance::claim();
        ASSERT_FALSE(foreign);
        EXPECT_EQ(foreign.error().code, "unsafe_folder");
    }
}

TEST(SingleInstance, WithoutRuntimeFolderAPrivateFolderBelowTmpIsUsed) {
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    // The process id keeps parallel runs apart and away from the program's real folder. The user
    // id is appended by folder(): process 4321 of user 1000 gets /tmp/vn-test-4321-1000.
    auto folder = SingleInstance::folder("vn-test-" + std::to_string(getpid()));
    ASSERT_TRUE(folder) << folder.error().text();
    EXPECT_EQ(folder->parent_path(), fs::path("/tmp"));
    EXPECT_EQ(folder->filename().string(), "vn-test-" + std::to_string(getpid()) + "-" + std::to_string(geteuid()));
    struct stat st {};
    ASSERT_EQ(lstat(folder->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // This folder lies outside any TempDir, so the test has to remove it itself.
    fs::remove_all(*folder);
}

}  // namespace
}  // namespace vn::test
