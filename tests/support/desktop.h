// A private desktop for the shell's tests: Xvfb with a window manager (openbox), a compositor
// (xcompmgr, so transparent windows really are transparent), and a notification area (trayer)
// that reserves its strip of the screen. Every process is started here and stopped by its PID.
// Queries of windows and pixels go straight to the X server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"
#include "x_server.h"

namespace qw::test {

struct DesktopOptions {
    std::string screen = "1920x1080x24";
    bool window_manager = true;
    bool compositor = true;
    // Where the notification area sits ("bottom", "top", "left", "right"); nullopt: none.
    std::optional<std::string> tray_edge = "bottom";
};

struct WindowGeometry {
    int x = 0;  // root coordinates of the window's inside
    int y = 0;
    int width = 0;
    int height = 0;
    bool viewable = false;
};

// Watches a window that has the keyboard focus for a grab of the keyboard. A toolkit's popup (a
// selection's option list, a menu) takes the keyboard with a grab, and the X server then tells
// the focused window that the focus went to the grab; keys typed while the grab holds reach the
// popup. Made before the action that opens the popup, so that no grab is missed. Watching takes
// nothing from anyone: it only listens.
class KeyboardGrabWatch {
public:
    KeyboardGrabWatch(const std::string& display, unsigned long window);
    ~KeyboardGrabWatch();
    KeyboardGrabWatch(const KeyboardGrabWatch&) = delete;
    KeyboardGrabWatch& operator=(const KeyboardGrabWatch&) = delete;

    // Whether a grab taken since the watch began still holds (the focus has not come back from it).
    bool grabbed();

private:
    void* connection_ = nullptr;  // a Display* of its own, which gets the window's focus events
    unsigned long window_ = 0;
    bool grabbed_ = false;
};

// Watches what the X server says of a window's mapping, as any client can see it: the window
// mapped and unmapped, and the withdrawals its program announces to the window manager (an unmap
// notice the program sends to the root window itself). In the order they happened.
class MapWatch {
public:
    enum class Event { Mapped, Unmapped, Withdrawn };

    MapWatch(const std::string& display, unsigned long window);
    ~MapWatch();
    MapWatch(const MapWatch&) = delete;
    MapWatch& operator=(const MapWatch&) = delete;

    // Everything seen since the watch began.
    std::vector<Event> events();
    static std::string names(const std::vector<Event>& events);

private:
    void* connection_ = nullptr;  // a Display* of its own, which gets the window's and the root's notices
    unsigned long window_ = 0;
    std::vector<Event> events_;
};

class Desktop {
public:
    explicit Desktop(DesktopOptions options = {});
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& display() const { return x_->display(); }
    std::map<std::string, std::string> env() const { return x_->env(); }
    Child::Options child_options() const;

    // The notification area: started with the desktop; a test may stop and restart it.
    bool start_tray();
    void stop_tray();

    // Every window (at any depth) whose WM_WINDOW_ROLE, or whose WM_CLASS name, is the text; with
    // `class_kind`, the WM_CLASS class must be that too.
    std::vector<unsigned long> windows_with_role(const std::string& role) const;
    std::vector<unsigned long> windows_with_class(const std::string& class_name,
                                                  const std::optional<std::string>& class_kind = std::nullopt) const;
    // Every window whose _NET_WM_WINDOW_TYPE holds the type (e.g. "_NET_WM_WINDOW_TYPE_POPUP_MENU").
    std::vector<unsigned long> windows_with_type(const std::string& type) const;
    std::optional<WindowGeometry> geometry(unsigned long window) const;
    // The smallest size (width, height) the window's program asks for in its size hints.
    std::optional<std::pair<int, int>> minimum_size(unsigned long window) const;
    // The first window with the role and its geometry, when there is one.
    std::optional<WindowGeometry> role_geometry(const std::string& role) const;
    // The window that has the keyboard focus (0 when none).
    unsigned long focused_window() const;
    // Whether the keyboard focus is on the window or inside it (toolkits focus a child window).
    bool has_focus(unsigned long window) const;
    // The window the window manager takes to be active (_NET_ACTIVE_WINDOW; 0 when none): the one
    // its key bindings, such as Alt+F4, act on.
    unsigned long active_window() const;
    // Whether the window holds the keyboard focus and the window manager knows it: the state in
    // which a key binding of the window manager acts on it. The window manager learns of a focus
    // change after the server has made it.
    bool is_active(unsigned long window) const { return active_window() == window && has_focus(window); }
    // Who holds the keyboard focus, which window is active and whether a client grabs the
    // keyboard, for a failure's message.
    std::string focus_report() const;
    // The notification-area icon whose window has this class name (GTK names it by the icon's
    // id), once it has its place. The icon sizes its image to the thickness the area gives it and
    // then asks for that much room, which moves it: until the area has given it the width it asks
    // for, and it asks for no less height than it has, a click can land beside it. nullopt when
    // no icon settled.
    std::optional<WindowGeometry> tray_icon(const std::string& class_name) const;
    // Whether a popup menu (a tray's or a field's) is on the screen. A toolkit takes the keyboard
    // before it maps its menu, so keys typed from then on reach the menu.
    bool popup_menu_shown() const;
    // A watch for the keyboard being grabbed away from this window (see KeyboardGrabWatch).
    std::unique_ptr<KeyboardGrabWatch> watch_keyboard_grab(unsigned long window) const;
    // A watch of the window's mapping (see MapWatch).
    std::unique_ptr<MapWatch> watch_mapping(unsigned long window) const;
    // The work area the window manager publishes (x, y, width, height).
    std::optional<WindowGeometry> work_area() const;
    // The colour of a screen pixel as 0xRRGGBB.
    std::optional<std::uint32_t> pixel(int x, int y) const;
    // The colours of an area of the screen (0xRRGGBB, row by row); empty when it cannot be read.
    std::vector<std::uint32_t> pixels(const WindowGeometry& area) const;
    // Writes the screen to a PNG file (for failure messages).
    bool screenshot(const std::string& path) const;

    // Runs xdotool with the arguments on this display; true when it succeeded.
    bool xdotool(const std::vector<std::string>& arguments) const;
    // Keys typed by a tool, unlike a user's, can stay down past the server's repeat delay when the
    // machine is busy, and then repeat: this turns the display's auto-repeat off for good.
    bool stop_key_repeat() const;
    // Taps the keys one after the other, `delay` apart, with auto-repeat off (e.g. {"Down", "Return"}).
    bool tap_keys(const std::vector<std::string>& keys, std::chrono::milliseconds delay) const;
    // Clicks (button 1 left, 3 right) at a root position.
    bool click(int x, int y, int button = 1) const;
    // A press at a root position and its release, as two steps of the user's hand.
    bool press(int x, int y, int button = 1) const;
    bool release(int button = 1) const;
    // Two left clicks at a root position, `pause` apart, sent by one run of xdotool: what the
    // test does meanwhile cannot stretch the pause.
    bool click_twice(int x, int y, std::chrono::milliseconds pause) const;
    // Presses the left button at one root position, moves to another with it held and releases
    // it there once `arrived` holds; false when it never did. While waiting the pointer keeps
    // moving about the target, as a hand does: a window manager that takes a drag over from a
    // toolkit follows only the motion that comes after.
    bool drag(int from_x, int from_y, int to_x, int to_y, const std::function<bool()>& arrived) const;

    // Ends the X server as the end of a session does; its clients lose their display. Only the
    // desktop's own teardown may follow.
    void end_x_server();

private:
    // The xdotool arguments that bring the pointer to a root position (none when it is there).
    std::vector<std::string> move_pointer(int x, int y) const;

    DesktopOptions options_;
    // Home and XDG folders of the desktop's own programs (window manager, compositor, tray,
    // tools), so that their logs and caches never land in the home of whoever runs the tests.
    TempDir home_;
    std::unique_ptr<XServer> x_;
    std::unique_ptr<Child> window_manager_;
    std::unique_ptr<Child> compositor_;
    std::unique_ptr<Child> tray_;
    // The tray's strip of icons (trayer's window), where it is now.
    std::optional<WindowGeometry> tray_strip() const;
    // Whether the tray runs along the left or right side rather than the top or bottom.
    bool tray_along_side() const;
    std::string error_;
    void* connection_ = nullptr;  // a Display* of our own for the queries
};

}  // namespace qw::test
