// The one-time start of the desktop application on the UI thread: the core's state, the panel
// and pill windows, the tray icon and menu, the background threads, the engine, and the panel.
#pragma once

#include <expected>
#include <string>

namespace qw {

// Hands the window shell what every page needs: the embedded pages and the page command.
// Before the first window.
void configure_window_shell();

// Runs on the UI thread once its loop is ready. An error when a window, the menu or the tray
// icon cannot be built; the application must not start then.
[[nodiscard]] std::expected<void, std::string> setup_app(bool autostart_flag);

}  // namespace qw
