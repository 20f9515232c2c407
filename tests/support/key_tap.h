// A short press of one key whose length the X server itself keeps: the press and the release
// go out together and the server holds the release back for the given time (the XTest delay),
// so a test process or an xdotool run that is scheduled late cannot stretch the tap. The tap's
// length is read back from the X input extension's raw key events, the events and time stamps
// the application's key reader gets.
#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace qw::test {

// Taps the key (an X keysym name such as "Control_R") on the display (":N") for `hold`; the
// press-to-release time the server stamped on the two events, or why the tap could not be made.
std::expected<std::chrono::milliseconds, std::string> tap_key(const std::string& display, const std::string& keysym,
                                                              std::chrono::milliseconds hold);

}  // namespace qw::test
