// The end of the user's session as this process learns of it: SIGTERM, SIGHUP or SIGINT, or the
// loss of the UI thread's display connection when the X server goes away.
#pragma once

#include <functional>

namespace qw::platform {

// From then on, when the session ends, `before_end` runs once on the UI thread, and then the
// process ends as the cause would have ended it without us (a signal's default action; exit
// code 1 for a lost display). `before_end` must not touch the display. Call once, on the UI
// thread, while its loop runs.
void call_before_session_end(std::function<void()> before_end);

}  // namespace qw::platform
