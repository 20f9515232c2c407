// Keys pressed through the X server's test extension, each confirmed by the server's raw key
// events. A short press of one key whose length the X server itself keeps: the press and the release
// go out together and the server holds the release back for the given time (the XTest delay),
// so a test process or an xdotool run that is scheduled late cannot stretch the tap. The tap's
// length is read back from the X input extension's raw key events, the events and time stamps
// the application's key reader gets.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace qw::test {

// Taps the key (an X keysym name such as "Control_R") on the display (":N") for `hold`; the
// press-to-release time the server stamped on the two events, or why the tap could not be made.
std::expected<std::chrono::milliseconds, std::string> tap_key(const std::string& display, const std::string& keysym,
                                                              std::chrono::milliseconds hold);

// Presses the keys (X keysym names, e.g. {"Alt_L", "F4"}) in order and lets go of them in the
// opposite order, as a user presses a key combination; returns once the server has sent the raw
// events of all of them, so the keys have reached whoever takes them (a window manager's binding,
// the focused window), or says which did not come.
std::expected<void, std::string> press_keys(const std::string& display, const std::vector<std::string>& keysyms);

}  // namespace qw::test
