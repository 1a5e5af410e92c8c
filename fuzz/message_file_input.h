// A scratch file for harnesses that read through a path: one folder per fuzzing process, removed at exit.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace vn::fuzz {

class ScratchFolder {
public:
    ScratchFolder() : dir_(std::filesystem::temp_directory_path() / ("varnelo-fuzz-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // The input written as a file of that name.
    std::filesystem::path write(const std::string& name, const std::uint8_t* data, std::size_t size) const {
        auto path = dir_ / name;
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), std::streamsize(size));
        return path;
    }

private:
    std::filesystem::path dir_;
};

}  // namespace vn::fuzz
