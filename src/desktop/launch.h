// Start arguments of this and of later starts: "mailto:" links, message files and hand-over jobs of
// varnelo-mapi become events for the web interface; bringing window "main" forward.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"
#include "state/app_event.h"

namespace vn::desktop {

// Subject and body of a "compose" event are cut to these many characters (code points).
inline constexpr std::size_t kMaxSubjectChars = 500;
inline constexpr std::size_t kMaxBodyChars = 100000;
// All attachments of one job together; exactly this many bytes are accepted.
inline constexpr std::size_t kMaxJobAttachmentBytes = 157286400;
// A job file holds only texts and paths; a larger one is refused unread.
inline constexpr std::size_t kMaxJobFileBytes = std::size_t(4) << 20;

struct LaunchArgument {
    enum class Kind { mailto, message_file, mapi_job };
    Kind kind;
    std::string text;
    bool operator==(const LaunchArgument&) const = default;
};

// The accepted arguments in list order; everything else (the program's path, switches) is dropped.
std::vector<LaunchArgument> accepted_launch_arguments(const std::vector<std::string>& args);

// One event for one argument, or none (a link that is not a readable "mailto:" URL). Job files and
// their attachments are read only below the hand-over folder.
std::optional<AppEvent> build_launch_event(const LaunchArgument& arg, const std::filesystem::path& handover);

// True when the path's real path (links and ".." resolved) lies at or below the folder's, compared
// component by component; false when either cannot be resolved.
bool is_path_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Shows, unminimizes and focuses window "main", in this order; each failure is ignored. Nothing
// happens when there is no such window.
void bring_main_window_forward(platform::Shell& shell);

// Queues one event per accepted argument (main thread) and, when any was queued, brings the main window
// forward.
void classify_launch_arguments(platform::Shell& shell, const std::vector<std::string>& args);

// The arguments with each relative path of a message file or a job made absolute against `cwd`, the
// working folder of the start that gave them; unchanged when `cwd` is not an absolute path.
std::vector<std::string> resolve_launch_paths(const std::vector<std::string>& args, const std::string& cwd);

// A later start handed its arguments over (main thread); its relative paths count from its working folder.
void on_second_instance(platform::Shell& shell, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace vn::desktop
