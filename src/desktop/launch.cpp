#include "desktop/launch.h"

#include <algorithm>
#include <system_error>

#include "api/events.h"
#include "common/ascii.h"
#include "common/encoding.h"
#include "common/form_urlencoded.h"
#include "common/runtime.h"
#include "common/url.h"
#include "common/utf8.h"
#include "common/white_space.h"
#include "desktop/handover_folder.h"
#include "desktop/message_file.h"
#include "desktop/text_decode.h"
#include "state/state.h"

namespace vn::desktop {

namespace {

// The first `max` code points of valid UTF-8.
std::string first_chars(const std::string& utf8, std::size_t max) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if ((std::uint8_t(utf8[i]) & 0xC0) == 0x80) continue;
        if (count++ == max) return utf8.substr(0, i);
    }
    return utf8;
}

bool holds_line_break_or_nul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// A subject is one line: line breaks become blanks, NUL is dropped.
std::string one_line(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\0') continue;
        out += (c == '\r' || c == '\n') ? ' ' : c;
    }
    return out;
}

// Pieces between "," and ";", trimmed, kept when they hold "@". A piece with a line break or NUL would
// smuggle a header line into the message: it is no address and is dropped.
void append_addresses(json& list, std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(",;", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = trim_white_space(text.substr(start, end - start));
        if (piece.find('@') != std::string_view::npos && !holds_line_break_or_nul(piece))
            list.push_back(std::string(piece));
        start = end + 1;
    }
}

std::optional<AppEvent> mailto_event(const std::string& text) {
    auto url = Url::parse(text);
    if (!url || url->scheme() != "mailto") return std::nullopt;
    // A "+" in the address part stays a plus sign; an unescaped "&" ends it.
    std::string path = url->path();
    std::string escaped;
    for (char c : path) escaped += c == '+' ? std::string("%2B") : std::string(1, c);
    auto first = parse_form("x=" + escaped);
    std::string address = first.empty() ? std::string() : utf8_repaired(first.front().second);
    json to = json::array(), cc = json::array(), bcc = json::array();
    std::string subject, body;
    append_addresses(to, address);
    if (url->query()) {
        for (auto& [raw_name, raw_value] : parse_form(*url->query())) {
            std::string name = ascii_lowered(raw_name);
            std::string value = utf8_repaired(raw_value);
            if (name == "to") append_addresses(to, value);
            else if (name == "cc") append_addresses(cc, value);
            else if (name == "bcc") append_addresses(bcc, value);
            else if (name == "subject") subject = first_chars(one_line(value), kMaxSubjectChars);
            else if (name == "body") body = first_chars(value, kMaxBodyChars);
        }
    }
    return json{{"kind", "compose"}, {"to", std::move(to)},         {"cc", std::move(cc)},
                {"bcc", std::move(bcc)}, {"subject", std::move(subject)}, {"body", std::move(body)},
                {"attachments", json::array()}};
}

AppEvent file_error(std::string reason) { return json{{"kind", "file_error"}, {"reason", std::move(reason)}}; }

std::filesystem::path canonical_or_empty(const std::filesystem::path& p) {
    std::error_code ec;
    auto c = std::filesystem::canonical(p, ec);
    return ec ? std::filesystem::path() : c;
}

AppEvent mapi_event(const std::string& job_path, const std::filesystem::path& handover) {
    if (!is_path_inside(job_path, handover)) return file_error("refused");
    auto bytes = read_bounded_file(job_path, kMaxJobFileBytes);
    if (!bytes) return file_error(file_error_reason(bytes.error()));
    json job = json::parse(*bytes, nullptr, false);
    if (job.is_discarded()) return file_error("job.json: invalid JSON");
    json attachments = json::array();
    std::size_t total = 0;
    if (job.is_object() && job.contains("attachments") && job["attachments"].is_array()) {
        for (const auto& entry : job["attachments"]) {
            std::string path;
            if (entry.is_object() && entry.contains("path") && entry["path"].is_string()) path = entry["path"];
            if (path.empty() || !is_path_inside(path, handover)) return file_error("refused");
            // The bound is what is left of the total: more than that is refused without reading it. The
            // event holds the Base64 text only, encoded as the file is read.
            auto content = read_bounded_file_base64(path, kMaxJobAttachmentBytes - total);
            if (!content) return file_error(file_error_reason(content.error()));
            total += content->size;
            std::string name = "Anhang";
            if (entry.contains("name") && entry["name"].is_string()) name = entry["name"];
            json attachment = json::object();
            attachment["name"] = std::move(name);
            attachment["base64"] = std::move(content->base64);
            attachments.push_back(std::move(attachment));
        }
    }
    // The job folder is ours now; never the hand-over folder itself, never anything outside it.
    auto folder = canonical_or_empty(std::filesystem::path(job_path).parent_path());
    if (!folder.empty() && folder != canonical_or_empty(handover) && is_path_inside(folder, handover)) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    auto member = [&](const char* name, json fallback) {
        if (job.is_object() && job.contains(name)) return job[name];
        return fallback;
    };
    json subject = member("subject", ""), body = member("body", "");
    return json{{"kind", "compose"},
                {"to", member("to", json::array())},
                {"cc", member("cc", json::array())},
                {"bcc", member("bcc", json::array())},
                {"subject", subject.is_string() ? subject : json("")},
                {"body", body.is_string() ? body : json("")},
                {"attachments", std::move(attachments)}};
}

// A "file:" URI (as a desktop's opener hands it over, "%20" for a blank) as its local path; any other
// argument as it stands.
std::string file_uri_path(const std::string& arg) {
    if (!arg.starts_with("file://")) return arg;
    std::string_view rest = std::string_view(arg).substr(7);
    if (rest.starts_with("localhost/")) rest.remove_prefix(9);
    return percent_decode(rest);
}

}  // namespace

std::vector<LaunchArgument> accepted_launch_arguments(const std::vector<std::string>& args) {
    std::vector<LaunchArgument> out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--mapi") {
            if (i + 1 < args.size()) out.push_back({LaunchArgument::Kind::mapi_job, args[++i]});
            continue;
        }
        std::string lower = ascii_lowered(arg);
        if (lower.starts_with("mailto:")) {
            out.push_back({LaunchArgument::Kind::mailto, arg});
            continue;
        }
        for (const char* suffix : {".eml", ".msg", ".ics", ".vcf"}) {
            if (!lower.ends_with(suffix)) continue;
            out.push_back({LaunchArgument::Kind::message_file, file_uri_path(arg)});
            break;
        }
    }
    return out;
}

std::optional<AppEvent> build_launch_event(const LaunchArgument& arg, const std::filesystem::path& handover) {
    switch (arg.kind) {
        case LaunchArgument::Kind::mailto: return mailto_event(arg.text);
        case LaunchArgument::Kind::message_file: {
            auto read = read_message_file(arg.text);
            if (!read) return file_error(file_error_reason(read.error()));
            return std::move(*read);
        }
        case LaunchArgument::Kind::mapi_job: return mapi_event(arg.text, handover);
    }
    return std::nullopt;
}

bool is_path_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = canonical_or_empty(path), f = canonical_or_empty(folder);
    if (p.empty() || f.empty()) return false;
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        if (pi == p.end() || *pi != *fi) return false;
    }
    return true;
}

void bring_main_window_forward(platform::Shell& shell) {
    if (!shell.has_window("main")) return;
    (void)shell.show_window("main");
    (void)shell.unminimize_window("main");
    (void)shell.focus_window("main");
}

namespace {

// Builds the arguments' events in their order and queues them; true when any was queued.
bool queue_launch_events(State& state, const std::vector<LaunchArgument>& accepted) {
    // Only a job needs the folder. One that fails its check is never read: every job is then refused.
    std::filesystem::path handover;
    if (std::ranges::any_of(accepted, [](const LaunchArgument& a) { return a.kind == LaunchArgument::Kind::mapi_job; }))
        if (auto opened = open_handover_folder()) handover = *opened;
    bool queued = false;
    for (const auto& arg : accepted) {
        if (auto event = build_launch_event(arg, handover)) {
            push_app_event(state, std::move(*event));
            queued = true;
        }
    }
    return queued;
}

}  // namespace

void classify_launch_arguments(platform::Shell& shell, const std::vector<std::string>& args) {
    auto accepted = accepted_launch_arguments(args);
    if (accepted.empty()) return;
    auto state = shell.state<State>();
    if (!state) return;
    auto runtime = shell.state<Runtime>();
    if (!runtime) {
        if (queue_launch_events(*state, accepted)) bring_main_window_forward(shell);
        return;
    }
    // Reading a message file can take long (a large .eml, a .msg of thousands of recipients): the events
    // are built on the blocking pool, in their order, and the window comes forward on the main thread.
    asio::post(runtime->blocking_pool(), [&shell, weak = std::weak_ptr<State>(state), accepted = std::move(accepted)] {
        auto held = weak.lock();
        if (held && queue_launch_events(*held, accepted)) shell.run_on_main([&shell] { bring_main_window_forward(shell); });
    });
}

std::vector<std::string> resolve_launch_paths(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> out = args;
    if (cwd.empty() || cwd.front() != '/') return out;
    auto resolve = [&](std::string& path) {
        if (!path.empty() && path.front() != '/') path = (std::filesystem::path(cwd) / path).string();
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == "--mapi") {
            if (i + 1 < out.size()) resolve(out[++i]);
            continue;
        }
        std::string lower = ascii_lowered(out[i]);
        if (lower.starts_with("mailto:") || lower.starts_with("file://")) continue;
        for (const char* suffix : {".eml", ".msg", ".ics", ".vcf"})
            if (lower.ends_with(suffix)) resolve(out[i]);
    }
    return out;
}

void on_second_instance(platform::Shell& shell, const std::vector<std::string>& args, const std::string& cwd) {
    bring_main_window_forward(shell);
    // A path typed in the second start's folder names a file there, not in this instance's folder.
    classify_launch_arguments(shell, resolve_launch_paths(args, cwd));
}

}  // namespace vn::desktop
