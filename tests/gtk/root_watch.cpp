/*
 * Observes and drives X11 windows through a plain Xlib connection of its own. The constructor
 * selects events on the root window; both waiting methods then run one shared loop that takes
 * events off the queue, files iconify requests and finished startup messages into two lists, and
 * asks a condition whether the lists satisfy it yet. Events are handled only inside a wait, and
 * the lists are not emptied, so a wait can be satisfied by what an earlier one collected. The
 * other methods send events or ask about a window on the same connection, and they need one that
 * ok() has confirmed.
 */
#include "root_watch.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

namespace vn::test {

namespace {
constexpr auto kRootWait = std::chrono::seconds(60);  // a safety net against a hanging test, not a measure
}  // namespace

struct RootWatch::Impl {
    Display* display = nullptr;
    std::vector<Window> iconify_requests;
    std::vector<std::string> messages;
    // Holds the pieces of a startup message whose closing NUL has not arrived, also from one wait
    // to the next.
    std::string partial;

    pid_t pid_of_window(Window w) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        pid_t pid = 0;
        // Xlib returns format 32 data as an array of C longs, 8 bytes each on 64-bit Linux, hence
        // the read through unsigned long. A window without the property gives pid 0.
        if (XGetWindowProperty(display, w, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                               &format, &count, &after, &data) == Success &&
            data && count == 1 && format == 32)
            pid = pid_t(*reinterpret_cast<unsigned long*>(data));
        if (data) XFree(data);
        return pid;
    }

    // Reads events until `done` holds or the safety limit passes.
    template <class Done>
    bool wait(Done done) {
        const Atom begin = XInternAtom(display, "_NET_STARTUP_INFO_BEGIN", False);
        const Atom more = XInternAtom(display, "_NET_STARTUP_INFO", False);
        const Atom change_state = XInternAtom(display, "WM_CHANGE_STATE", False);
        const auto deadline = std::chrono::steady_clock::now() + kRootWait;
        while (!done()) {
            // XPending also sends buffered requests and reads the socket, so poll is reached with
            // an empty queue; polling while Xlib still held events could sleep although there is
            // work.
            if (!XPending(display)) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return false;
                pollfd p{ConnectionNumber(display), POLLIN, 0};
                (void)::poll(&p, 1, int(std::min<long long>(left.count(), 1000)));
                continue;
            }
            XEvent e;
            XNextEvent(display, &e);
            if (e.type != ClientMessage) continue;
            if (e.xclient.message_type == change_state && e.xclient.format == 32 && e.xclient.data.l[0] == IconicState)
                iconify_requests.push_back(e.xclient.window);
            if (e.xclient.format != 8) continue;
            if (e.xclient.message_type != begin && e.xclient.message_type != more) continue;
            // A message comes in pieces of 20 bytes, the last one ending in a NUL.
            if (e.xclient.message_type == begin) partial.clear();
            const char* bytes = e.xclient.data.b;
            const char* nul = static_cast<const char*>(std::memchr(bytes, 0, 20));
            // A text of 45 characters adds 20, 20 and 5, and the NUL in the third piece moves it
            // to messages. A text of exactly 20 needs a second piece that holds just the NUL and
            // adds nothing.
            partial.append(bytes, nul ? size_t(nul - bytes) : 20);
            if (nul) messages.push_back(std::exchange(partial, {}));
        }
        return true;
    }
};

RootWatch::RootWatch() : impl_(std::make_unique<Impl>()) {
    impl_->display = XOpenDisplay(nullptr);
    if (!impl_->display) return;
    // Startup and iconify messages are sent to the root window under these event masks, so without
    // the selection wait would see none of them.
    XSelectInput(impl_->display, DefaultRootWindow(impl_->display), SubstructureNotifyMask | PropertyChangeMask);
    // The round trip puts the selection into effect before the constructor returns, so a message
    // sent afterwards is not missed.
    XSync(impl_->display, False);
}

RootWatch::~RootWatch() {
    if (impl_->display) XCloseDisplay(impl_->display);
}

bool RootWatch::ok() const { return impl_->display != nullptr; }

bool RootWatch::wait_for_message(const std::string& text) {
    return impl_->wait([&] { return std::ranges::find(impl_->messages, text) != impl_->messages.end(); });
}

std::optional<unsigned long> RootWatch::wait_for_iconify_request(pid_t pid) {
    std::optional<unsigned long> found;
    // The result of wait can be ignored because found stays empty on a timeout. If several windows
    // match, the latest request wins.
    impl_->wait([&] {
        for (Window w : impl_->iconify_requests)
            if (impl_->pid_of_window(w) == pid) found = w;
        return found.has_value();
    });
    return found;
}

bool RootWatch::mapped(unsigned long window) {
    XWindowAttributes attributes{};
    // A mapped window below an unmapped ancestor is reported as IsUnviewable and counts as mapped
    // here.
    return XGetWindowAttributes(impl_->display, Window(window), &attributes) && attributes.map_state != IsUnmapped;
}

void RootWatch::close(unsigned long window) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = Window(window);
    e.xclient.message_type = XInternAtom(impl_->display, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(impl_->display, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever that client has selected.
    XSendEvent(impl_->display, Window(window), False, NoEventMask, &e);
    XFlush(impl_->display);
}

void RootWatch::press_control(unsigned long window, const char* letter) {
    for (int type : {KeyPress, KeyRelease}) {
        XEvent e{};
        e.xkey.type = type;
        e.xkey.display = impl_->display;
        e.xkey.window = Window(window);
        e.xkey.root = DefaultRootWindow(impl_->display);
        e.xkey.time = CurrentTime;
        e.xkey.same_screen = True;
        e.xkey.state = ControlMask;
        // A key event carries a keycode and no letter, so the letter is looked up in the server's
        // current keyboard mapping.
        e.xkey.keycode = XKeysymToKeycode(impl_->display, XStringToKeysym(letter));
        XSendEvent(impl_->display, Window(window), True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &e);
    }
    XFlush(impl_->display);
}

}  // namespace vn::test
