// The X server as a window manager and a launcher see it, on a connection of the test's own: the maps of
// top-level windows, their requests to be minimised and the startup notification messages sent to the root window. No X header here: its
// macros would clash with the program's names.
#pragma once
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace vn::test {

class RootWatch {
public:
    RootWatch();  // on $DISPLAY
    ~RootWatch();
    RootWatch(const RootWatch&) = delete;
    RootWatch& operator=(const RootWatch&) = delete;
    bool ok() const;

    // Waits (bounded) for the whole startup message `text` ("remove: ID=…").
    bool wait_for_message(const std::string& text);
    // Waits (bounded) until a top-level window of the process `pid` asks to be minimised, as a window
    // manager learns it (WM_CHANGE_STATE to IconicState on the root window); that window.
    std::optional<unsigned long> wait_for_iconify_request(pid_t pid);
    // Whether the window is mapped now (a withdrawn window is not: it has no task bar entry).
    bool mapped(unsigned long window);
    // Asks the window to close as a window manager does (WM_DELETE_WINDOW).
    void close(unsigned long window);
    // Sends the window a press of Ctrl and the letter key `letter` ("q"), as the keyboard would.
    void press_control(unsigned long window, const char* letter);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vn::test
