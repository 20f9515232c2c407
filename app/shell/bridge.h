// What every window-related part of the shell stands on: the initialisation script that turns
// a page's posted message into the page command "ui", finding a window and evaluating a script
// in it, opening addresses and files, and the application exit. All callable from any thread;
// failures are ignored without a log line.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/page_windows.h"

namespace qw {

// Window labels; each names one window for the life of the process.
inline constexpr std::string_view PANEL_WINDOW = "panel";
inline constexpr std::string_view PILL_WINDOW = "pille";
inline constexpr std::string_view APIKEY_WINDOW = "apikey";
inline constexpr std::string_view ABOUT_WINDOW = "ueber";

// The correction service's page where users make their API keys.
inline constexpr std::string_view KEY_CONSOLE_URL = "https://console.anthropic.com/settings/keys";

// The initialisation script of the window with this label: it replaces window.webkit with an
// object whose messageHandlers.quenlo.postMessage(m) calls the command "ui" with
// {fenster: label, msg: m}, swallowing any error. Labels never hold quotes or backslashes.
[[nodiscard]] std::string bridge_script(std::string_view label);

// What every window of the application has: its label, page, the product name as title, its
// size in logical pixels and the bridge script for its label. The caller adds the rest.
[[nodiscard]] platform::WindowOptions page_window_options(std::string_view label, std::string_view page, double width,
                                                          double height);

// Whether a window with this label exists.
[[nodiscard]] bool get_window(std::string_view label);

// Queues the script for the window's page; nothing happens when the window does not exist.
void eval_in_window(std::string_view label, std::string script);

// Opens a web address with the default handler (only http, https, mailto and tel).
void open_url(std::string_view url);
// Opens the desktop's sound settings, where the microphone is chosen and allowed. False when
// nothing could be opened; the log then names the programs tried.
bool open_microphone_settings();
// Opens a file or folder with its default handler.
void open_path(const std::filesystem::path& path);

// Ends the event loop with the code; the process then ends and takes the engine with it. Later
// starts are no longer taken over: they wait for this process to end. The audio of a meeting
// that is recording or waiting for its transcript is written first. When the loop cannot be
// reached, the process ends at once with exit code 0.
void app_exit(int code);

}  // namespace qw
