// Synthetic key presses into whatever window has the keyboard focus. Callable from any thread.
#pragma once

#include <expected>
#include <string>

namespace qw::platform {

// Ctrl down, V down, V up, Ctrl up, sent in one go, with a Ctrl key that is up: a Ctrl key the
// user holds stays down (with both held, only V goes out).
[[nodiscard]] std::expected<void, std::string> send_ctrl_v();

}  // namespace qw::platform
