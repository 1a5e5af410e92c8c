#include "shell/app.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/private_sessions.h"
#include "common/fail_fast.h"
#include "common/runtime.h"
#include "desktop/generated_config.h"
#include "desktop/launch.h"
#include "desktop/update_install.h"
#include "platform/cpus.h"
#include "platform/data_lock.h"
#include "platform/environment.h"
#include "platform/folders.h"
#include "platform/gtk_shell.h"
#include "platform/pipe_shell.h"
#include "platform/registry_read.h"
#include "platform/restart.h"
#include "platform/single_instance.h"
#include "shell/startup.h"
#include "shell/ui_scheme.h"
#include "state/state.h"

namespace vn::shell {

namespace {

constexpr const char* kStartFailed = "Varnelo Mail liess sich nicht starten";

// Builds the shell's configuration on a thread with an 8 MiB stack and waits for it.
desktop::GeneratedConfig build_configuration() {
    auto fail_thread = [](int e) {
        fail_fast(std::string("unable to create thread with 8MiB stack: ") + std::strerror(e));
    };
    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr); e != 0) fail_thread(e);
    if (int e = pthread_attr_setstacksize(&attr, size_t(8) << 20); e != 0) fail_thread(e);
    std::optional<Result<desktop::GeneratedConfig>> built;
    auto body = [](void* slot) -> void* {
        static_cast<std::optional<Result<desktop::GeneratedConfig>>*>(slot)->emplace(desktop::build_generated_config());
        return nullptr;
    };
    pthread_t thread;
    int e = pthread_create(&thread, &attr, body, &built);
    pthread_attr_destroy(&attr);
    if (e != 0) fail_thread(e);
    pthread_join(thread, nullptr);
    if (!built || !*built) fail_fast(std::string(kStartFailed) + ": " + (built ? (*built).error().text() : "Konfiguration"));
    return std::move(**built);
}

// A start that cannot go on for a cause the user can mend (a folder, the display, the store) says so and
// ends with status 1; fail_fast stays for broken invariants.
int start_failed(const std::string& cause) {
    std::fprintf(stderr, "%s: %s\n", kStartFailed, cause.c_str());
    std::fflush(stderr);
    return 1;
}

// The token a launcher gave this start for its startup notification: DESKTOP_STARTUP_ID on X11,
// XDG_ACTIVATION_TOKEN on Wayland.
std::string launch_token() {
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
        if (auto token = platform::read_environment(name); token && !token->empty()) return *token;
    return {};
}

std::string working_folder() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

}  // namespace

Result<std::string> choose_backend(const std::optional<std::string>& requested, bool display) {
    if (!requested) return std::string(display ? "gtk" : "pipe");
    if (*requested == "gtk" || *requested == "pipe") return *requested;
    return fail(ErrorKind::invalid, "unbekannte Schale \"" + *requested + "\"");
}

CommandLine parse_command_line(const std::vector<std::string>& argv) {
    CommandLine line;
    bool switches = true;  // until "--"
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (i == 0) {
            line.args.push_back(arg);
            continue;
        }
        if (!switches) {
            // A file whose name begins with a dash stays a file: "./" keeps any later reading from taking
            // it for a switch.
            line.args.push_back(arg.starts_with("-") ? "./" + arg : arg);
            continue;
        }
        if (arg == "--") {
            switches = false;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            line.action = CommandLine::Action::help;
            return line;
        }
        if (arg == "--version") {
            line.action = CommandLine::Action::version;
            return line;
        }
        if (arg.starts_with("--shell=")) {
            line.shell = arg.substr(8);
            if (!choose_backend(line.shell, false)) {
                line.action = CommandLine::Action::usage_error;
                line.error = "unbekannte Schale \"" + *line.shell + "\"";
                return line;
            }
            continue;
        }
        if (arg == "--mapi") {
            if (i + 1 >= argv.size()) {
                line.dropped.push_back("--mapi ohne Auftragsdatei");
                continue;
            }
            line.args.push_back(arg);
            line.args.push_back(argv[++i]);
            continue;
        }
        // A switch we do not know (a launcher or a desktop action may add one) is dropped, and what
        // follows it is still handled: links and files are never switches.
        if (arg != "--minimized" && arg.size() > 1 && arg.front() == '-') {
            line.dropped.push_back("unbekannte Option \"" + arg + "\"");
            continue;
        }
        line.args.push_back(arg);
    }
    return line;
}

std::string usage_text(const std::string& program) {
    return "Aufruf: " + program + " [Option ...] [mailto:Link | Datei ...]\n"
           "  --shell=gtk|pipe  die Fenster (gtk) oder die Pipe-Schale (pipe: JSON-Zeilen auf stdin/stdout);\n"
           "                    ohne die Option die Fenster, wenn ein Bildschirm da ist\n"
           "  --minimized       ohne sichtbares Fenster starten\n"
           "  --mapi AUFTRAG    einen Auftrag von varnelo-mapi uebernehmen\n"
           "  --help            diese Hilfe\n"
           "  --version         die Version\n"
           "  --                das Ende der Optionen: alles danach ist ein Link oder eine Datei\n"
           "  mailto:...        eine neue Mail an die Adresse des Links\n"
           "  DATEI             eine Nachrichtendatei (.eml, .msg, .ics, .vcf) oeffnen\n"
           "Laeuft das Programm schon, uebernimmt es die Links und Dateien.\n";
}

int run(int argc, char** argv, DesktopShellFactory desktop) {
    // A driver that goes away must not kill us with SIGPIPE; writes report the failure instead.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> argv_list;
    for (int i = 0; i < argc; ++i) argv_list.emplace_back(argv[i] ? argv[i] : "");
    // Help, version and a wrong command line answer without starting anything: no instance, no folders.
    CommandLine line = parse_command_line(argv_list);
    const std::string program_name =
        argv_list.empty() || argv_list[0].empty() ? std::string("varnelo-mail") : std::filesystem::path(argv_list[0]).filename().string();
    for (const auto& dropped : line.dropped) std::fprintf(stderr, "%s: %s uebergangen\n", program_name.c_str(), dropped.c_str());
    switch (line.action) {
        case CommandLine::Action::help:
            std::fputs(usage_text(program_name).c_str(), stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case CommandLine::Action::version:
            std::printf("Varnelo Mail %s\n", VARNELO_VERSION);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case CommandLine::Action::usage_error:
            std::fprintf(stderr, "%s: %s\n%s", kStartFailed, line.error.c_str(), usage_text(program_name).c_str());
            return 2;
        case CommandLine::Action::start: break;
    }
    // The program's data, the web engine's cookies and caches among them, is for the user's eyes only.
    platform::make_created_files_private();
    std::vector<std::string> args = std::move(line.args);
    std::optional<std::string> requested = std::move(line.shell);
    auto instance = platform::SingleInstance::claim();
    if (!instance) return start_failed(instance.error().text());
    if (!(*instance)->is_primary()) {
        auto handed = (*instance)->hand_over({args, working_folder(), launch_token()});
        if (handed) return 0;
        return start_failed(handed.error().text());
    }
    // The data decide the single instance: another program on the same data folder (another runtime
    // folder, say) gets this start handed over, or it ends here, before anything is written.
    std::unique_ptr<platform::DataFolderLock> data_lock;
    if (auto folder = platform::app_data_folder()) {
        std::optional<std::filesystem::path> holder;
        auto locked = platform::DataFolderLock::take(*folder, (*instance)->socket_path(), &holder);
        if (!locked) {
            if (locked.error().code == "held" && holder && *holder != (*instance)->socket_path()) {
                if (auto other = platform::SingleInstance::reach(*holder, {}); other && (*other)->hand_over({args, working_folder(), launch_token()}))
                    return 0;
            }
            return start_failed(locked.error().code == "held"
                                    ? "ein anderes Varnelo Mail arbeitet schon mit den Daten in " + folder->string() +
                                          " und nimmt diesen Start nicht an; bitte jenes Fenster verwenden oder es beenden"
                                    : locked.error().text());
        }
        data_lock = std::move(*locked);
    }
    // The shell option chooses this instance's own backend only; a second start hands over whatever it names.
    auto backend = choose_backend(requested, platform::display_available());
    if (!backend) return start_failed(backend.error().message);
    if (*backend == "gtk" && !desktop) return start_failed("keine grafische Schale");

    auto config = std::make_shared<desktop::GeneratedConfig>(build_configuration());  // read-only from here on

    platform::ShellPtr shell;
    platform::PipeShell* pipe = nullptr;
    if (*backend == "gtk") {
        auto made = desktop(config->window_icon);
        if (!made) return start_failed(made.error().text());
        shell = *made;
    } else {
        auto made = std::make_shared<platform::PipeShell>();
        pipe = made.get();
        shell = made;
    }
    shell->manage<desktop::GeneratedConfig>(config);
    // Sized by the CPUs this process may use (its affinity, its cgroup's quota), not by the machine's.
    const unsigned cpus = platform::usable_cpus();
    auto runtime = std::make_shared<Runtime>(Runtime::loops_for(cpus), Runtime::blocking_threads_for(cpus));
    shell->manage<Runtime>(runtime);
    platform::Shell* app = shell.get();
    register_ui_scheme(*shell);
    (*instance)->listen(*shell, [app, pipe](platform::HandOver h) {
        if (pipe) {
            ordered_json line;
            line["op"] = "second_instance";
            line["args"] = h.args;
            line["cwd"] = h.cwd;
            if (!h.startup_id.empty()) line["startup_id"] = h.startup_id;
            pipe->emit(line);
        }
        app->with_startup_id(h.startup_id, [&] { desktop::on_second_instance(*app, h.args, h.cwd); });
    });

    std::optional<std::string> setup_failure;
    int code = shell->run([&] {
        if (auto set = setup_app(*app, args); !set) {
            setup_failure = set.error().text();
            app->exit(1);
            return;
        }
        // A start that an update's restart made: the old files kept for a way back are no longer needed.
        desktop::discard_previous_install(platform::program_path(), platform::read_environment(desktop::kPreviousInstallVariable));
    });

    // Nothing may reach the shell once it is gone: stop the listener and the run time first. The private
    // accounts' sessions and locks go while the loops still run, which they were made on.
    instance->reset();
    if (auto state = shell->state<State>()) (void)bridge::close_private_sessions(state, *runtime, std::chrono::seconds(3));
    runtime->shutdown();
    if (setup_failure) return start_failed(*setup_failure);
    // An installed update starts the program anew once everything above has let go of its files and locks.
    if (auto request = platform::restart_request()) {
        shell.reset();
        auto started = platform::exec_restart(*request, argc, argv);
        std::fprintf(stderr, "%s: %s\n", kStartFailed, started.error().message.c_str());
        return 1;
    }
    return code;
}

}  // namespace vn::shell
