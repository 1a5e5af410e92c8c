// Threads of the program's own that must start: one that cannot ends the process with the program's text.
#pragma once
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/fail_fast.h"

namespace vn {

// Starts a thread; one that cannot be started ends the process through fail_fast
// with `name`, as the run time's threads do, never through an escaping exception.
template <class F>
std::thread start_thread(std::string_view name, F&& f) {
    try {
        return std::thread(std::forward<F>(f));
    } catch (const std::system_error& e) {
        fail_fast(std::string(name) + ": unable to create thread: " + e.what());
    }
}

}  // namespace vn
