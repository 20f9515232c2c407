/*
 * Positions, shows and hides the tray panel and keeps its page in sync. Placement is pure
 * arithmetic in panel_placement. place_panel posts place_panel_now to the UI thread, which reads
 * the tray click position and the stored height from AppState under their mutexes and picks a
 * monitor. Height reports go through set_panel_height, which stores a clamped height and re-places
 * a visible panel, and each state push asks the page to report its height again.
 */
#include "shell/panel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "platform/ui_thread.h"
#include "shell/bridge.h"
#include "shell/panel_state.h"
#include "shell/pixels.h"

namespace qw {

namespace {

constexpr int SIDE_MARGIN = 6;
constexpr int EDGE_MARGIN = 8;
constexpr int CORNER_MARGIN = 12;

// Appended after the state JSON, so every update is followed by a "groesse" report of the page's
// new height.
constexpr const char* PUSH_SCRIPT_END =
    ");window.webkit.messageHandlers.quenlo.postMessage({typ:'groesse',h:document.body.scrollHeight});";

// Set after the window is shown and cleared before it is hidden, so that however a show and a
// hide on two threads interleave, a shown panel never goes without it.
std::atomic<bool> showing{false};

}  // namespace

PanelPlacement panel_placement(const platform::Monitor& monitor, double panel_height,
                               std::optional<std::pair<double, double>> click)
{
    // Logical sizes are multiplied by the monitor's scale: at scale 2 the 320-wide panel is 640
    // px.
    const int width = to_pixels(PANEL_WIDTH * monitor.scale);
    const int height = to_pixels(panel_height * monitor.scale);
    const int left = monitor.x;
    const int top = monitor.y;
    const int right = left + monitor.width;
    const int bottom = top + monitor.height;
    const int lo = left + SIDE_MARGIN;
    // When the monitor is narrower than the panel plus its margins, hi falls back to lo and the
    // panel sits at the left margin.
    const int hi = std::max(lo, right - width - SIDE_MARGIN);

    // The click's coordinates saturate at the 32-bit bounds, so the centring is done wider.
    std::int64_t x = 0;
    int y = 0;
    if (click) {
        const int cx = to_pixels(click->first);
        const int cy = to_pixels(click->second);
        // Monitor at 0,0 sized 1920×1080, scale 1, click at (1900, 10): x = 1740 is clamped to hi
        // = 1594, and because the click is in the top half, y = 8.
        x = std::int64_t(cx) - width / 2;
        y = cy < top + monitor.height / 2 ? top + EDGE_MARGIN : bottom - height - EDGE_MARGIN;
    } else {
        x = right - CORNER_MARGIN - 2 * (width / 2);
        y = bottom - height - EDGE_MARGIN;
    }
    return {x < lo ? lo : int(std::min<std::int64_t>(x, hi)), y};
}

bool is_panel_visible()
{
    return platform::is_window_visible(PANEL_WINDOW).value_or(false);
}

bool panel_showing()
{
    return showing.load();
}

namespace {

void place_panel_now()
{
    AppState* app = app_state();
    if (app == nullptr || !get_window(PANEL_WINDOW))
        return;
    std::optional<std::pair<double, double>> click;
    {
        std::lock_guard lock(app->tray_click_position_mutex);
        click = app->tray_click_position;
    }
    std::optional<platform::Monitor> monitor;
    // The monitor under the click is preferred, then the panel's own monitor; with neither, the
    // panel is not moved.
    if (click)
        monitor = platform::monitor_at_point(click->first, click->second);
    if (!monitor)
        monitor = platform::monitor_of_window(PANEL_WINDOW);
    if (!monitor)
        return;
    double height = 0;
    {
        std::lock_guard lock(app->panel_height_mutex);
        height = app->panel_height;
    }
    const PanelPlacement placement = panel_placement(*monitor, height, click);
    (void)platform::set_window_size(PANEL_WINDOW, PANEL_WIDTH, height);
    (void)platform::set_window_position(PANEL_WINDOW, placement.x, placement.y);
}

}  // namespace

void place_panel()
{
    // On the UI thread, where the height reports are taken: a placement asked for elsewhere reads
    // the height stored last, and an older one never lands after a newer one.
    (void)platform::run_on_ui_thread(place_panel_now);
}

void show_panel()
{
    AppState* app = app_state();
    if (app == nullptr)
        return;
    invalidate_panel(*app);
    place_panel();
    if (get_window(PANEL_WINDOW)) {
        (void)platform::show_window(PANEL_WINDOW);
        showing.store(true);
        (void)platform::focus_window(PANEL_WINDOW);
    }
    push_panel_state();
}

void hide_panel()
{
    AppState* app = app_state();
    // Only an actual hide records panel_hidden_at.
    if (app == nullptr || !is_panel_visible())
        return;
    showing.store(false);
    (void)platform::hide_window(PANEL_WINDOW);
    std::lock_guard lock(app->panel_hidden_at_mutex);
    app->panel_hidden_at = std::chrono::steady_clock::now();
}

void push_panel_state()
{
    AppState* app = app_state();
    // Nothing goes out before the page has reported ready, or while the panel is hidden.
    if (app == nullptr || !app->panel_ready.load() || !is_panel_visible())
        return;
    std::string text = panel_state_text(build_panel_state(*app));
    {
        std::lock_guard lock(app->last_panel_json_mutex);
        // A state identical to the last one sent is not sent again.
        if (text == app->last_panel_json)
            return;
        app->last_panel_json = text;
    }
    eval_in_window(PANEL_WINDOW, "window.quenlo.update(" + text + PUSH_SCRIPT_END);
}

void set_panel_height(double height)
{
    AppState* app = app_state();
    if (app == nullptr)
        return;
    const double limited = std::clamp(height, PANEL_MIN_HEIGHT, PANEL_MAX_HEIGHT);
    {
        std::lock_guard lock(app->panel_height_mutex);
        // Changes of a pixel or less are ignored: a report of 400.6 after 400 neither stores nor
        // moves anything.
        if (std::abs(limited - app->panel_height) <= 1.0)
            return;
        app->panel_height = limited;
    }
    if (is_panel_visible()) {
        place_panel();
        return;
    }
    // A hidden panel is only resized; place_panel sets its position on the next show.
    if (get_window(PANEL_WINDOW))
        (void)platform::set_window_size(PANEL_WINDOW, PANEL_WIDTH, limited);
}

void on_panel_window_event(platform::WindowEvent& event)
{
    switch (event.kind) {
    case platform::WindowEventKind::CloseRequested:
        event.prevent_close();
        hide_panel();
        return;
    // Losing focus, for example through a click elsewhere, hides the panel just as a close request
    // does.
    case platform::WindowEventKind::FocusLost:
        hide_panel();
        return;
    case platform::WindowEventKind::Other:
        return;
    }
}

}  // namespace qw
