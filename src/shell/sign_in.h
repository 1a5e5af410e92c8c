// The hand-over after a sign-in on the server's own pages: the web view's session cookies move into the
// gateway, leave the web view, the device is bound and the window shows the app again.
#pragma once
#include <string>

#include "shell/navigation_guard.h"

namespace vn::shell {

// The name of the previous account's session when a further account signs in, tried in this order.
inline constexpr const char* kFurtherSessionNames[] = {"vnm_more_0", "vnm_more_1", "vnm_more_2"};

// Runs to its end on the calling thread, which must be neither the main thread (it waits for the web
// view's cookies) nor a thread of the async run time.
void complete_sign_in(const AppHandle& app, const std::string& label);

}  // namespace vn::shell
