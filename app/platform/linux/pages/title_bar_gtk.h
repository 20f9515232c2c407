// A title bar that the toolkit draws in the window itself, for windows that must offer neither
// minimising nor maximising: window managers are free to ignore what a window asks of their
// frame (openbox offers minimising to every window but menus and toolbars), so such a window
// asks for no frame at all and brings its own. UI thread only.
#pragma once

#include <gtk/gtk.h>

#include <optional>

namespace qw::platform {

struct TitleBarLook {
    std::optional<GdkRGBA> background;  // the theme's when none
    bool dark = false;                  // light text and icon on the background
};

// Puts a title bar with the window's title and a close button, nothing else, on the window; the
// button asks the window to close as the window manager's would. Before the window is realized.
void add_title_bar(GtkWindow* window, const char* title, const TitleBarLook& look);

}  // namespace qw::platform
