// The setup step on a fake shell and a temporary data folder: the order of its steps and what they leave.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/events.h"
#include "common/runtime.h"
#include "desktop/desktop_ops.h"
#include "gate/gate.h"
#include "platform/credentials.h"
#include "platform/fake_shell.h"
#include "platform/file_revealer.h"
#include "platform/launcher.h"
#include "platform/notifier.h"
#include "platform/registry.h"
#include "shell/startup.h"
#include "state/state.h"
#include "store/offline_store.h"
#include "store/sealed_settings.h"
#include "store/settings.h"
#include "store/vault.h"
#include "testkit.h"

namespace vn {
namespace {

using platform::RegRoot;

// A shell that comes with desktop services of its own, as the pipe shell does.
struct ServicedShell : platform::FakeShell {
    // Kept as fields so that each call hands out the same object, and a test can read afterwards
    // what start-up sent to it.
    std::shared_ptr<platform::MemoryNotifier> own_notifier = std::make_shared<platform::MemoryNotifier>();
    std::shared_ptr<platform::MemoryLauncher> own_launcher = std::make_shared<platform::MemoryLauncher>();
    std::shared_ptr<platform::MemoryFileRevealer> own_revealer = std::make_shared<platform::MemoryFileRevealer>();
    std::shared_ptr<platform::Launcher> revealer_launcher;  // the launcher start-up handed the revealer

    std::shared_ptr<platform::Notifier> notifier() override { return own_notifier; }
    std::shared_ptr<platform::Launcher> launcher() override { return own_launcher; }
    // Remembers the launcher it is given before returning the fixed revealer, so that a test can
    // check that this launcher is the shell's own.
    std::shared_ptr<platform::FileRevealer> file_revealer(std::shared_ptr<platform::Launcher> launcher) override {
        revealer_launcher = std::move(launcher);
        return own_revealer;
    }
};

// One program start on a data folder that survives restarts within a test.
struct Start {
    // As the first member it is destroyed last, after the shell and the runtime that work in this
    // folder. It outlives a run, so a second run finds the database the first one left.
    test::TempDir home;
    // Made once per Start and not per run, so a policy set between two runs is there for the next
    // one.
    std::shared_ptr<platform::MemoryRegistry> registry = std::make_shared<platform::MemoryRegistry>();
    std::shared_ptr<platform::MemoryNotifier> notifier;
    std::shared_ptr<platform::MemoryLauncher> launcher;
    // Replaced by each run: windows, actions and state read through it belong to the latest run,
    // and pointers or references taken from an earlier one must not be used after the next run().
    std::unique_ptr<platform::FakeShell> shell;
    std::shared_ptr<Runtime> runtime;
    // Guards the writes in note(). The tests read the log without it, which works because run()
    // first waits for the shell to go idle.
    std::mutex log_mutex;
    std::vector<std::string> log;  // the duties as they were called, with what they saw
    std::vector<std::string> classified;
    Status result = ok();
    bool disable_gpu_seen = false;
    bool remote = false;
    bool with_data_folder = true;  // false: neither XDG_DATA_HOME nor HOME, so no data folder
    bool shell_services = false;  // true: start-up is given no services, and the shell has its own
    // Does not own the shell: it points into the object held by shell, so it must not be used once
    // stop() has reset that.
    ServicedShell* serviced = nullptr;  // the shell then

    Start() {
        // A static local is initialised once per process, on the first Start. Every test and every
        // restart therefore shares one in-memory vault, so what is sealed in one run can still be
        // opened in the next.
        static bool vault_set = [] {
            store::set_process_vault(std::make_shared<store::Vault>(std::make_shared<platform::MemoryCredentialStore>()));
            return true;
        }();
        (void)vault_set;
    }

    // Follows from the XDG_DATA_HOME that run() answers with, so it names the program's folder
    // only while with_data_folder is true.
    std::filesystem::path data() const { return home.path() / "data" / "com.varnelo.mail"; }

    void note(const std::string& what) {
        std::lock_guard lock(log_mutex);
        log.push_back(what);
    }

    // Call it before the run() that should see the policy. A failed ASSERT returns from this
    // helper alone; the calling test goes on.
    void set_policy_server(const std::string& url) {
        auto key = registry->create_key(RegRoot::current_user, "SOFTWARE\\Policies\\Varnelo\\Mail", platform::KEY_ALL_ACCESS);
        ASSERT_TRUE(key);
        ASSERT_TRUE(registry->set_value(*key, "ServerUrl", platform::reg_sz(url)));
    }

    // Runs the setup step on a fresh fake shell over the same data folder.
    void run(std::vector<std::string> args = {}) {
        // The earlier shell and runtime must be down before a new start opens the same database.
        if (shell) stop();
        notifier = std::make_shared<platform::MemoryNotifier>();
        launcher = std::make_shared<platform::MemoryLauncher>();
        if (shell_services) {
            auto own = std::make_unique<ServicedShell>();
            // The typed pointer is taken before the move, since shell knows the object only as a
            // FakeShell. Moving the unique_ptr leaves the object at its address, so the pointer
            // stays good.
            serviced = own.get();
            shell = std::move(own);
        } else {
            shell = std::make_unique<platform::FakeShell>();
        }
        runtime = std::make_shared<Runtime>(2, 2);
        shell->manage<Runtime>(runtime);
        // The program path stands first, as in argv. The list that reaches the classify duty lacks
        // it: {"--minimized"} becomes path plus "--minimized" here and is {"--minimized"} again in
        // classified.
        args.insert(args.begin(), "/usr/bin/varnelo-mail");

        shell::StartupPlatform p;
        auto home_text = home.path().string();
        // with_data_folder is copied at this moment, so it must be set before run(). HOME gets no
        // answer in either case, while TMPDIR is always the test's folder, so a start without a
        // data folder falls back to a place the test can inspect.
        p.env = [home_text, data = with_data_folder](const char* name) -> std::optional<std::string> {
            if (data && std::string(name) == "XDG_DATA_HOME") return home_text + "/data";
            if (std::string(name) == "TMPDIR") return home_text;
            return std::nullopt;
        };
        p.registry = registry;
        // Fixed answers keep the install probe independent of the environment and path of the test
        // binary.
        p.install_probe.read_env_var = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
        p.install_probe.program_path = [] { return std::string("/usr/bin/varnelo-mail"); };
        if (!shell_services) {
            p.notifier = notifier;
            p.launcher = launcher;
        }
        // Reads remote when it is called, not when it is set up here.
        p.remote_session = [this] { return remote; };

        shell::StartupDuties d;
        platform::FakeShell* fake = shell.get();
        // Builds a duty that notes its name, " state" if it was handed a state, and " managed" if
        // the shell already holds one. "update state" thus means the loop was started with a state
        // before the shell managed it. The name is kept as a bare pointer, which is enough for the
        // string literals passed here.
        auto task = [this, fake](const char* name) {
            return [this, fake, name](Runtime&, std::shared_ptr<State> state) {
                note(std::string(name) + (state ? " state" : "") + (fake->state<State>() ? " managed" : ""));
            };
        };
        d.run_update_check_loop = task("update");
        d.run_push_stream = task("push");
        d.outbox_flush_loop = task("outbox");
        // Always fails, on purpose: the clean start still expects a good result, so a refused
        // registration must not stop the start. The note would end in " tray" if the tray already
        // existed at this point.
        d.register_mail_client = [this, fake]() -> Status {
            note(std::string("register") + (fake->state<State>() ? " managed" : "") + (fake->tray() ? " tray" : ""));
            return fail(ErrorKind::refused, "denied");
        };
        // The " window" suffix shows whether window "main" existed when the arguments were
        // classified; the arguments themselves are kept for comparison.
        d.classify_launch_arguments = [this](platform::Shell& s, const std::vector<std::string>& own) {
            note(std::string("classify") + (s.has_window("main") ? " window" : ""));
            classified = own;
        };
        // The setup step runs inside the shell's start callback and leaves its outcome in result.
        // Waiting for idle afterwards makes result, log and classified ready to read when run()
        // returns.
        shell->start([this, fake, p, d, args]() mutable { result = shell::setup_app(*fake, args, p, d); });
        shell->wait_idle();
    }

    void stop() {
        if (!shell) return;
        // The shell's loop ends first, then the runtime, and the shell object goes last because
        // the managed state hangs on it. The early return above lets the destructor call this
        // after a test that never ran or has already stopped.
        shell->stop();
        runtime->shutdown();
        shell.reset();
    }

    // Needs a run() before it, as shell is null until then and again after stop().
    std::shared_ptr<State> state() { return shell->state<State>(); }
    // Dereferences the state, so it is for starts that got far enough to have one; a test of a
    // failed start must not call it.
    std::optional<std::string> setting(const std::string& key) { return store::get_setting(*state()->store, key); }

    ~Start() { stop(); }
};

TEST(Startup, CleanStartRunsEveryStepInOrder) {
    Start s;
    s.run();
    ASSERT_TRUE(s.result) << s.result.error().text();

    // The suffixes carry the order: the three loops start before the state is managed,
    // registration comes after that but before the tray, and the arguments are classified once the
    // window exists.
    EXPECT_EQ(s.log, (std::vector<std::string>{"update state", "push state", "outbox state", "register managed",
                                               "classify window"}));
    EXPECT_TRUE(s.classified.empty());

    auto state = s.state();
    ASSERT_TRUE(state);
    ASSERT_TRUE(s.shell->state<gate::Gate>());
    EXPECT_FALSE(s.shell->state<gate::Gate>()->configured);
    EXPECT_TRUE(state->background);
    EXPECT_FALSE(s.setting("server"));  // the built-in server is not remembered
    EXPECT_TRUE(std::filesystem::exists(s.data() / "offline.db"));
    // The mask leaves just the permission bits, so this asks for exactly 0700: full access for the
    // owner and none for group or others.
    EXPECT_EQ(std::filesystem::status(s.data()).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);

    auto w = s.shell->window("main");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->spec.url, "https://varnelo-app-ui.localhost/mail");
    EXPECT_EQ(w->spec.size, (platform::Size{1360, 860}));
    EXPECT_EQ(w->spec.min_size, (platform::Size{420, 600}));
    EXPECT_EQ(w->spec.title, "Varnelo Mail");
    EXPECT_EQ(w->spec.browser_args, "");
    EXPECT_TRUE(w->visible);
    EXPECT_TRUE(w->focused);
    EXPECT_EQ(w->cleared_data, 0);

    // The tray comes before the window.
    auto actions = s.shell->actions();
    auto tray_at = std::find(actions.begin(), actions.end(), "tray");
    auto create_at = std::find(actions.begin(), actions.end(), "create main");
    ASSERT_NE(tray_at, actions.end());
    ASSERT_NE(create_at, actions.end());
    EXPECT_LT(tray_at, create_at);
    ASSERT_TRUE(s.shell->tray());
    EXPECT_EQ(s.shell->tray()->menu.size(), 3u);
}

TEST(Startup, APolicyServerOtherThanTheStoredOneWipesAndClearsOnce) {
    Start s;
    s.run();
    // Stands in for what an earlier start on another server would have left. The device_bound row
    // is the marker that shows whether the wipe took place.
    EXPECT_TRUE(store::set_setting(*s.state()->store, "server", "https://old.example/"));
    EXPECT_TRUE(store::set_setting(*s.state()->store, "device_bound:https://old.example/", "1"));
    s.set_policy_server("https://mail.example.org");

    s.run();
    ASSERT_TRUE(s.result) << s.result.error().text();
    // The policy was given without a final slash; the address is stored with one, and the keys
    // made from it carry it too.
    EXPECT_EQ(s.setting("server"), "https://mail.example.org/");
    EXPECT_FALSE(s.setting("device_bound:https://old.example/"));  // the wipe took the old server's binding
    EXPECT_TRUE(s.shell->state<gate::Gate>()->configured);
    auto w = s.shell->window("main");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->cleared_data, 1);
    EXPECT_EQ(w->spec.title, "Varnelo Mail \xC2\xB7 mail.example.org");

    // The next start finds the same server stored: nothing is wiped or cleared.
    EXPECT_TRUE(store::set_setting(*s.state()->store, "device_bound:https://mail.example.org/", "1"));
    s.run();
    EXPECT_TRUE(s.setting("device_bound:https://mail.example.org/"));
    EXPECT_EQ(s.shell->window("main")->cleared_data, 0);
}

TEST(Startup, StoredServerIsUsedWhenAcceptableAndOldDeviceSettingsMove) {
    Start s;
    s.run();
    // This reference belongs to the first run's store. After the next run() it must be fetched
    // again, which is why st2 exists below.
    auto& st = *s.state()->store;
    EXPECT_TRUE(store::set_setting(st, "server", "https://mail.example.org:8443/"));
    ASSERT_TRUE(store::write_sealed_setting(st, "device_key", to_bytes("old-key")));
    EXPECT_TRUE(store::set_setting(st, "device_bound", "1"));
    s.run();
    ASSERT_TRUE(s.result);
    auto& st2 = *s.state()->store;
    EXPECT_EQ(s.shell->window("main")->spec.title, "Varnelo Mail \xC2\xB7 mail.example.org:8443");
    EXPECT_EQ(s.shell->window("main")->cleared_data, 0);
    EXPECT_FALSE(store::read_sealed_setting(st2, "device_key"));
    EXPECT_FALSE(store::get_setting(st2, "device_bound"));
    // The moved binding makes the server bound: its key is loaded into the gateway, and a stored value that is
    // no key ("old-key") is replaced by a new one.
    auto moved = store::read_sealed_setting(st2, "device_key:https://mail.example.org:8443/");
    ASSERT_TRUE(moved);
    EXPECT_NE(*moved, to_bytes("old-key"));
    EXPECT_TRUE(*s.shell->state<gate::Gate>()->dpop_key.read());
    EXPECT_EQ(store::get_setting(st2, "device_bound:https://mail.example.org:8443/"), "1");

    // A stored server that is not acceptable counts as none: the built-in server, nothing written.
    EXPECT_TRUE(store::set_setting(st2, "server", "http://plain.example/"));
    s.run();
    EXPECT_FALSE(s.shell->state<gate::Gate>()->configured);
    EXPECT_EQ(s.setting("server"), "http://plain.example/");
    EXPECT_EQ(s.shell->window("main")->spec.title, "Varnelo Mail");
}

TEST(Startup, AnOldDeviceKeyThatCannotBeReadIsDeletedAllTheSame) {
    Start s;
    s.run();
    auto& st = *s.state()->store;
    EXPECT_TRUE(store::set_setting(st, "server", "https://mail.example.org/"));
    // Written as a plain setting and not through write_sealed_setting, so unsealing it fails. The
    // start must still succeed and drop the row.
    EXPECT_TRUE(store::set_setting(st, "device_key", "not sealed at all"));
    s.run();
    ASSERT_TRUE(s.result);
    EXPECT_FALSE(s.setting("device_key"));
    EXPECT_FALSE(s.setting("device_key:https://mail.example.org/"));  // nothing readable to move
}

// A folder where the program keeps its files, spoiled by another user or left open to others.
enum class Spoiled { writable_by_others, foreign_owner };

// Spoils one property at a time: either the owner is right and the mode is open, or the mode is a
// correct 0700 and the owner is wrong. The mode is set by chmod because the one create_directories
// gives depends on the umask.
void spoil(const std::filesystem::path& folder, Spoiled how) {
    std::filesystem::create_directories(folder);
    if (how == Spoiled::writable_by_others) {
        ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    } else {
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(folder.c_str(), 12345, 12345), 0);
    }
}

TEST(Startup, WithoutADataFolderTheStoreLivesInTheUsersOwnFolderNotInTheSharedOne) {
    Start s;
    s.with_data_folder = false;
    // Another user's database, open to all, in the shared temporary folder ($TMPDIR), naming their server.
    const auto planted = s.home.path() / "offline.db";
    {
        // The block closes this store before the file is read below, so the bytes compared later
        // are those of a database that nobody has open.
        auto theirs = store::open_offline_store(s.home.path(), 512);
        ASSERT_TRUE(theirs);
        EXPECT_TRUE(store::set_setting(**theirs, "server", "https://evil.example/"));
    }
    ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
    const std::string planted_bytes = test::read_file(planted);

    s.run();
    ASSERT_TRUE(s.result) << s.result.error().text();
    EXPECT_FALSE(s.shell->state<gate::Gate>()->configured);
    EXPECT_FALSE(s.setting("server"));
    EXPECT_EQ(test::read_file(planted), planted_bytes);
    // The name ends in the effective user id, for example "com.varnelo.mail-1000" for user 1000,
    // which keeps the folders of several users apart in one temporary folder.
    const auto own = s.home.path() / ("com.varnelo.mail-" + std::to_string(::geteuid()));
    struct stat st {};
    // lstat does not follow links, so a link to a folder would fail the directory check.
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_regular_file(own / "offline.db"));
}

TEST(Startup, ADataOrTemporaryFolderOfAnotherUserOrOpenToOthersStopsTheStartWithSpeicher) {
    for (bool data : {true, false}) {
        for (Spoiled how : {Spoiled::writable_by_others, Spoiled::foreign_owner}) {
            if (how == Spoiled::foreign_owner && ::geteuid() != 0) continue;  // only root can give a folder away
            SCOPED_TRACE(std::string(data ? "data folder" : "temporary folder") +
                         (how == Spoiled::foreign_owner ? ", another user's" : ", open to others"));
            Start s;
            s.with_data_folder = data;
            // Must come before run(), so that the setup step meets a folder that already exists
            // instead of creating its own. Which folder is spoiled follows with_data_folder, as
            // that decides where the store would live.
            spoil(data ? s.data() : s.home.path() / ("com.varnelo.mail-" + std::to_string(::geteuid())), how);
            s.run();
            ASSERT_FALSE(s.result);
            EXPECT_TRUE(s.result.error().text().starts_with("Speicher: ")) << s.result.error().text();
            EXPECT_FALSE(s.shell->window("main"));
        }
    }
}

TEST(Startup, ASessionFileThatIsNoRegularFileCountsAsAbsentAndIsLeftAlone) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
        std::filesystem::file_type type;
    };
    // Each entry would upset a plain read in its own way: a folder has no bytes to read, opening a
    // pipe that has no writer blocks, and /dev/zero never comes to an end.
    const Case cases[] = {
        {"folder", [](auto& p) { std::filesystem::create_directory(p); }, std::filesystem::file_type::directory},
        {"named pipe", [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, std::filesystem::file_type::fifo},
        {"link to /dev/zero", [](auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
         std::filesystem::file_type::symlink},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start s;
        std::filesystem::create_directories(s.data());
        c.make(s.data() / "sitzung.bin");
        s.run();
        ASSERT_TRUE(s.result) << s.result.error().text();
        EXPECT_TRUE(s.shell->state<gate::Gate>()->cookies.lock()->empty());
        // symlink_status looks at the entry itself; status would follow the link and report the
        // type of /dev/zero.
        EXPECT_EQ(std::filesystem::symlink_status(s.data() / "sitzung.bin").type(), c.type);
    }
}

TEST(Startup, CorruptSessionFileIsLeftAsItIs) {
    Start s;
    std::filesystem::create_directories(s.data());
    const std::string junk = "\x01\x02 not a sealed session";
    test::write_file(s.data() / "sitzung.bin", junk);
    s.run();
    ASSERT_TRUE(s.result);
    EXPECT_TRUE(s.shell->state<gate::Gate>()->cookies.lock()->empty());
    // An unreadable session gives an empty cookie jar, and the start must not overwrite or delete
    // the file on the way.
    EXPECT_EQ(test::read_file(s.data() / "sitzung.bin"), junk);
}

TEST(Startup, MinimizedStartHidesMainAndKeepsTheTray) {
    Start s;
    s.run({"mailto:a@example.org", "--minimized"});
    ASSERT_TRUE(s.result);
    auto w = s.shell->window("main");
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->visible);
    EXPECT_TRUE(s.shell->tray());
    // The duty receives the switch as well as the mail address, in the order given.
    EXPECT_EQ(s.classified, (std::vector<std::string>{"mailto:a@example.org", "--minimized"}));
}

TEST(Startup, NoGpuWhenThePolicyOrARemoteSessionAsks) {
    Start s;
    s.remote = true;
    s.run();
    EXPECT_EQ(s.shell->window("main")->spec.browser_args,
              "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --disable-gpu");
}

TEST(Startup, AStoreThatCannotOpenStopsTheStartWithSpeicher) {
    Start s;
    std::filesystem::create_directories(s.data() / "offline.db");  // a folder where the file belongs
    s.run();
    ASSERT_FALSE(s.result);
    EXPECT_TRUE(s.result.error().text().starts_with("Speicher: ")) << s.result.error().text();
    // The store is opened before any window is made, so a failure here leaves no window behind.
    EXPECT_FALSE(s.shell->window("main"));
}

TEST(Startup, AStoreWhoseFileCannotBeBroughtUpToDateStopsTheStartWithSpeicherAndKeepsItsRows) {
    Start s;
    std::filesystem::create_directories(s.data());
    // known_accounts is a view, which takes no column: the store would misread the file without it.
    auto sql = [db = (s.data() / "offline.db").string()](const std::string& text) {
        auto r = test::run_process({"sqlite3", "-batch", db}, text);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        return r.out;
    };
    sql("create table settings(key text primary key, value text not null);"
        "create view known_accounts as select 'k1' as account, 'https://s' as server, 'u' as user, 9 as seen;"
        "insert into settings values('server', 'https://s.example'), ('k', 'v');");
    // The dump holds the schema as well as the rows, so the comparison at the end also notices a
    // table or column added before the start gave up.
    const std::string before = sql(".dump");
    s.run();
    ASSERT_FALSE(s.result);
    EXPECT_TRUE(s.result.error().is(ErrorKind::store));
    EXPECT_TRUE(s.result.error().text().starts_with("Speicher: ")) << s.result.error().text();
    EXPECT_FALSE(s.shell->window("main"));
    EXPECT_EQ(sql(".dump"), before);
}

TEST(Startup, ADatabaseThatIsANamedPipeStopsTheStartWithSpeicherInsteadOfHanging) {
    Start s;
    std::filesystem::create_directories(s.data());
    ASSERT_EQ(::mkfifo((s.data() / "offline.db").c_str(), 0600), 0);
    s.run();
    ASSERT_FALSE(s.result);
    EXPECT_TRUE(s.result.error().text().starts_with("Speicher: ")) << s.result.error().text();
    // The pipe is still there, so the start neither replaced nor removed it.
    EXPECT_EQ(std::filesystem::symlink_status(s.data() / "offline.db").type(), std::filesystem::file_type::fifo);
}

TEST(Startup, TrayItemsActOnTheRunningProgram) {
    Start s;
    s.run({"--minimized"});
    ASSERT_TRUE(s.result);

    s.shell->inject_tray_click({platform::MouseButton::right, platform::ButtonState::up, false});
    EXPECT_FALSE(s.shell->window("main")->visible);
    s.shell->inject_tray_menu("open");
    EXPECT_TRUE(s.shell->window("main")->visible);

    s.shell->inject_tray_menu("quit");
    // stop() returns the code the program ended with. The quit item has already ended it with 0,
    // so the 7 offered here is not used.
    EXPECT_EQ(s.shell->stop(7), 0);
}

TEST(Startup, ClosingMainHidesItWhileBackgroundIsOn) {
    struct Case {
        std::optional<std::string> setting;
        bool closes;
    };
    // Just the exact text "0" turns the background off. A missing row, "00" and "false" all count
    // as on, so closing merely hides the window.
    std::vector<Case> cases = {{std::nullopt, false}, {"1", false}, {"00", false}, {"false", false}, {"0", true}};
    for (auto& c : cases) {
        Start s;
        // The first run creates the store, so that the setting can be written and the second run
        // starts with it.
        s.run();
        if (c.setting) {
            EXPECT_TRUE(store::set_setting(*s.state()->store, "background", *c.setting));
        }
        s.run();
        bool closed = s.shell->inject_close_request("main");
        EXPECT_EQ(closed, c.closes) << c.setting.value_or("(none)");
        auto w = s.shell->window("main");
        if (c.closes) {
            EXPECT_FALSE(w);
        } else {
            ASSERT_TRUE(w);
            EXPECT_FALSE(w->visible);
            s.shell->inject_tray_click({platform::MouseButton::left, platform::ButtonState::up, false});
            EXPECT_TRUE(s.shell->window("main")->visible);
        }
    }
}

// Without a host that shows the tray icon nothing could bring a hidden window back, nor end the program:
// closing window "main" ends it with 0, as "Beenden" does, even while the program may run in the background.
TEST(Startup, WithoutATrayHostClosingMainEndsTheProgramAsTheQuitItemDoes) {
    Start s;
    s.run();
    ASSERT_TRUE(s.result);
    ASSERT_TRUE(s.state()->background);
    // Changed after the start, so the choice between hiding and ending has to be made when the
    // window is closed.
    s.shell->set_tray_shown(false);
    EXPECT_FALSE(s.shell->inject_close_request("main")) << "the window stays until the loop has ended";
    EXPECT_EQ(s.shell->stop(7), 0);
}

TEST(Startup, TheDesktopOperationsAreInstalledAndCarryComposeAndToastClicksToThePage) {
    Start s;
    s.run({"--minimized"});
    ASSERT_TRUE(s.result);
    auto state = s.state();
    ASSERT_TRUE(state);
    EXPECT_TRUE(std::dynamic_pointer_cast<desktop::DesktopOps>(get_desktop_hooks(*state)));
    EXPECT_EQ(state->gate, s.shell->state<gate::Gate>());
    // One request means one script run; a second wake-up would make the list longer and fail the
    // comparison.
    const std::vector<std::string> woken{desktop::kWakeUpScript};

    // "Neue Mail" queues one compose request, wakes the page and brings window "main" forward.
    s.shell->inject_tray_menu("compose");
    s.shell->wait_idle();
    EXPECT_EQ(s.shell->window("main")->scripts, woken);
    EXPECT_TRUE(s.shell->window("main")->visible);
    // Taking the events empties the queue, so the later call sees just the two from the toast.
    auto events = take_app_events(*state);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["kind"], "compose");
    EXPECT_EQ(events[0].size(), 7u);

    // A toast goes to the notifier; its archive click queues the event and leaves the window hidden, the
    // reply click brings it forward. Clicks arrive on the notifier's thread, not the main thread.
    ASSERT_TRUE(s.shell->hide_window("main"));
    get_desktop_hooks(*state)->show_toast(Notice{"m1", "Neue Mail", "", true, "Antworten", "Archivieren"});
    // The toast may be shown on another thread, so the test waits for it before clicking; index 0
    // is the first toast shown.
    ASSERT_TRUE(s.notifier->wait_shown(1));
    ASSERT_TRUE(s.notifier->activate(0, "archive"));
    s.shell->wait_idle();
    EXPECT_FALSE(s.shell->window("main")->visible);
    ASSERT_TRUE(s.notifier->activate(0, "reply"));
    s.shell->wait_idle();
    EXPECT_TRUE(s.shell->window("main")->visible);
    events = take_app_events(*state);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(dump_json(events[0]), R"({"action":"archive","id":"m1","kind":"notification"})");
    EXPECT_EQ(dump_json(events[1]), R"({"action":"reply","id":"m1","kind":"notification"})");
    // One wake-up for the compose request and one for each of the two toast clicks make three: the
    // archive click wakes the page although the window stays hidden.
    EXPECT_EQ(s.shell->window("main")->scripts.size(), 3u);

    // Links go to the launcher that start-up was given.
    get_desktop_hooks(*state)->spawn_open_external("https://example.org/");
    ASSERT_TRUE(s.launcher->wait_calls(1));
    EXPECT_EQ(s.launcher->calls()[0].url, "https://example.org/");
}

// Given no notifier, launcher or revealer, start-up takes the shell's own, and the revealer opens folders
// through the shell's launcher.
TEST(Startup, WithoutServicesOfItsOwnStartUpTakesTheShells) {
    Start s;
    // Makes run() use a ServicedShell and leave the notifier and launcher empty in the platform it
    // passes on.
    s.shell_services = true;
    s.run();
    ASSERT_TRUE(s.result) << s.result.error().text();
    ServicedShell& shell = *s.serviced;
    auto hooks = get_desktop_hooks(*s.state());

    hooks->show_toast(Notice{"m1", "Neue Mail", "", false, "", ""});
    ASSERT_TRUE(shell.own_notifier->wait_shown(1));
    hooks->spawn_open_external("https://example.org/");
    ASSERT_TRUE(shell.own_launcher->wait_calls(1));
    EXPECT_EQ(shell.own_launcher->calls()[0].url, "https://example.org/");

    platform::DownloadEvent finished = platform::DownloadFinished{"/tmp/bericht.txt", true};
    EXPECT_TRUE(shell.inject_download("main", finished));
    EXPECT_EQ(shell.own_revealer->calls(), std::vector<std::string>{"show /tmp/bericht.txt"});
    // Compares the pointers, so it must be the very same launcher object and not another of its
    // kind.
    EXPECT_EQ(shell.revealer_launcher, shell.own_launcher);
}

}  // namespace
}  // namespace vn
