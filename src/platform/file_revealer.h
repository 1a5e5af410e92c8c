// Showing a downloaded file in the desktop's file manager, or opening a folder there.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/launcher.h"

namespace vn::platform {

class FileRevealer {
public:
    virtual ~FileRevealer() = default;
    // The file's folder with the file selected.
    virtual Status show_file(const std::filesystem::path& file) = 0;
    virtual Status open_folder(const std::filesystem::path& folder) = 0;
};

// Records the calls, as "show <path>" and "open <path>".
class MemoryFileRevealer final : public FileRevealer {
public:
    Status show_file(const std::filesystem::path& file) override;
    Status open_folder(const std::filesystem::path& folder) override;
    std::vector<std::string> calls() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Hands each call on as an op ("show_file" or "open_folder") with the path: the pipe shell's driver plays
// the file manager.
class LineFileRevealer final : public FileRevealer {
public:
    using Sink = std::function<void(const std::string& op, const std::filesystem::path& path)>;
    explicit LineFileRevealer(Sink sink) : sink_(std::move(sink)) {}
    Status show_file(const std::filesystem::path& file) override {
        sink_("show_file", file);
        return ok();
    }
    Status open_folder(const std::filesystem::path& folder) override {
        sink_("open_folder", folder);
        return ok();
    }

private:
    Sink sink_;
};

// The freedesktop file manager's ShowItems on the session bus where it answers; otherwise (and for
// folders) the launcher opens the folder.
class LinuxFileRevealer final : public FileRevealer {
public:
    explicit LinuxFileRevealer(std::shared_ptr<Launcher> launcher) : launcher_(std::move(launcher)) {}
    Status show_file(const std::filesystem::path& file) override;
    Status open_folder(const std::filesystem::path& folder) override;

private:
    std::shared_ptr<Launcher> launcher_;
};

}  // namespace vn::platform
