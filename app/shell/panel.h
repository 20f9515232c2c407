// The panel window: showing it beside the tray, hiding it, following the height its page
// reports, and pushing the panel state to its page when something changed.
//
// Threads: the UI thread (tray, window events, posted ticker actions) and the page-message
// threads call these directly; the window operations underneath are safe from any thread.
#pragma once

#include <optional>
#include <utility>

#include "core/app_state.h"
#include "platform/page_windows.h"

namespace qw {

inline constexpr double PANEL_WIDTH = 320.0;
inline constexpr double PANEL_MIN_HEIGHT = 200.0;
inline constexpr double PANEL_MAX_HEIGHT = 900.0;

struct PanelPlacement {
    int x = 0;
    int y = 0;
    bool operator==(const PanelPlacement&) const = default;
};

// Where the panel goes on a monitor (physical pixels): centred under the click, at least 6 px
// from the work area's sides, 8 px from its top or bottom edge; without a click, 12 px from the
// right edge and 8 px above the bottom.
[[nodiscard]] PanelPlacement panel_placement(const platform::Monitor& monitor, double panel_height,
                                             std::optional<std::pair<double, double>> click);

void show_panel();
void hide_panel();
[[nodiscard]] bool is_panel_visible();
// Whether show_panel has shown the panel and no hide_panel has hidden it since (true at worst a
// moment too long). Any thread, without asking the UI thread: the ticker's refresh is left out
// while it is false, as a hidden panel gets no push anyway.
[[nodiscard]] bool panel_showing();
void place_panel();
void push_panel_state();
void set_panel_height(double height);
void on_panel_window_event(platform::WindowEvent& event);

}  // namespace qw
