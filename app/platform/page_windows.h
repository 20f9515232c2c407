// Windows that show the application's pages in a web view, addressed by their label for the
// life of the process (they are hidden, never destroyed). Pages come from an embedded asset
// table, receive an initialisation script before their own scripts, talk to the backend through
// one page command and are answered by scripts evaluated in them.
//
// Threads: every function may be called from any thread. The work runs on the UI thread (see
// ui_thread.h); calls that answer something wait until it has run there, however busy the loop
// is (they fail only when the loop has ended); the others (evaluating a script) are queued and
// run in the order they were asked for. Handlers are called on the UI thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qw::platform {

// One embedded file as the page loader serves it.
struct PageAsset {
    std::span<const std::uint8_t> bytes;
    std::string_view content_type;
};

// Looks a path such as "/panel.html" up; nullopt answers "not found".
using PageAssetLookup = std::function<std::optional<PageAsset>(std::string_view path)>;

// Where pages are loaded from: the window's page name is appended.
inline constexpr std::string_view PAGE_BASE_URL = "quenlo://app/";

// The page-side function (a global expression) that calls a backend command with an argument
// object; it returns a promise. Initialisation scripts call it by this name.
inline constexpr std::string_view PAGE_INVOKE_FUNCTION = "window.__quenloInvoke";

// What a page's command call turns into.
struct PageCommand {
    std::string label;      // the window whose page called, taken from its web view
    std::string name;       // the command name
    std::string args_json;  // the argument object as JSON text ("{}" when the page gave none)
};

// The backend's verdict: handled (the page's promise resolves with null), not handled (rejected
// as an unknown command) or rejected with an error text.
struct PageCommandResult {
    enum class Kind { Handled, NotHandled, Rejected };
    Kind kind = Kind::Handled;
    std::string error;
};

using PageCommandHandler = std::function<PageCommandResult(PageCommand command)>;

// Set once before the first window is created.
void set_page_assets(PageAssetLookup lookup);
void set_page_command_handler(PageCommandHandler handler);

// Settles how the web engine draws pages, in the process environment, where its page process
// reads it when it starts; what the user has set there already stays. The programs this process
// starts itself do not get what it set here. Call once before any other thread runs (first thing
// in main; test programs before their first window).
void prepare_page_drawing();

enum class WindowTheme { System, Dark };

// How a window is created. Sizes are logical pixels.
struct WindowOptions {
    std::string label;
    std::string page;   // asset name, e.g. "panel.html"
    std::string title;
    double width = 800;
    double height = 600;
    bool resizable = true;
    // A framed window that may not be minimised or maximised brings its own title bar (its title
    // and a close button) instead of the window manager's frame: window managers need not heed
    // a window's wishes about the buttons in their frame.
    bool minimizable = true;
    bool maximizable = true;
    bool decorations = true;
    bool transparent = false;    // window and web view draw nothing of their own
    bool always_on_top = false;
    bool focused = true;         // takes the focus when it appears
    bool skip_taskbar = false;
    bool visible = true;         // shown right after creation
    bool centered = false;
    // An overlay: never activated, never takes the focus, not managed by the window manager.
    bool overlay = false;
    WindowTheme theme = WindowTheme::System;
    std::optional<std::array<std::uint8_t, 4>> background;  // RGBA of the window and the web view
    std::string init_script;  // runs before the page's own scripts on every load
};

// Creates the window. An error when the label is taken or the window cannot be built.
[[nodiscard]] std::expected<void, std::string> create_page_window(const WindowOptions& options);

[[nodiscard]] bool window_exists(std::string_view label);

// Window operations: false when the window does not exist or the operation failed.
bool show_window(std::string_view label);
bool hide_window(std::string_view label);
bool unminimize_window(std::string_view label);
bool focus_window(std::string_view label);
// Shows the window without activating it, above every other window.
bool show_window_without_focus(std::string_view label);
// nullopt when the window does not exist or cannot be asked.
[[nodiscard]] std::optional<bool> is_window_visible(std::string_view label);
bool set_window_size(std::string_view label, double logical_width, double logical_height);
bool set_window_position(std::string_view label, int physical_x, int physical_y);
// Clicks pass through the window to whatever lies beneath.
bool set_ignore_mouse(std::string_view label);

// A monitor's work area (its rectangle without panels and docks) in physical pixels and its
// scale factor (physical pixels per logical pixel).
struct Monitor {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    double scale = 1.0;
    bool operator==(const Monitor&) const = default;
};

[[nodiscard]] std::optional<Monitor> monitor_at_point(double physical_x, double physical_y);
[[nodiscard]] std::optional<Monitor> monitor_of_window(std::string_view label);

enum class WindowEventKind { CloseRequested, FocusLost, Other };

// Passed to a window-event handler; a close request can be prevented (the window stays).
struct WindowEvent {
    WindowEventKind kind = WindowEventKind::Other;
    bool close_prevented = false;
    void prevent_close() { close_prevented = true; }
};

using WindowEventHandler = std::function<void(WindowEvent& event)>;

// Replaces the window's event handler. False when the window does not exist.
bool set_window_event_handler(std::string_view label, WindowEventHandler handler);

// Queues the script for the window's page; nothing happens when there is no such window.
// Scripts of one window run in the order they were queued; failures are ignored.
void eval_script(std::string_view label, std::string script);

// Runs the script as the body of an async function in the window's page (it may await) and then
// calls done on the UI thread, once: when the script has finished or failed, when there is no
// such window, or when the deadline has passed, whichever comes first (never when the UI loop
// has ended). Queued like eval_script.
void eval_script_then(std::string_view label, std::string body, std::chrono::milliseconds deadline,
                      std::function<void()> done);

// Evaluates the script and waits for its value as JSON text ("null" for undefined). For tests
// and diagnostics: an error when the window is missing, the script throws or the deadline passes.
[[nodiscard]] std::expected<std::string, std::string> eval_script_for_result(
    std::string_view label, std::string script, std::chrono::milliseconds deadline = std::chrono::seconds(10));

// The name the desktop shows for the application and the program name its windows are grouped
// by. Before the UI thread starts.
void set_application_identity(std::string_view display_name, std::string_view program_name);

// The default icon of every window: PNG images of the same picture at several sizes.
void set_default_window_icon(std::span<const std::span<const std::uint8_t>> png_images);

}  // namespace qw::platform
