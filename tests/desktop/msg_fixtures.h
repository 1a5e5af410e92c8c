// The ".msg" files written by data/make_msg.py, shared by the reader's and the launch tests.
#pragma once

#include <filesystem>
#include <string>

#include "testkit.h"

namespace vn::test {

inline std::filesystem::path msg_fixture(const std::string& name) { return source_dir() / "desktop/data/msg" / name; }

}  // namespace vn::test
