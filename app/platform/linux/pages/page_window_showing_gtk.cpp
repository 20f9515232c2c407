// Showing, hiding and activating page windows.
#include <gdk/gdkx.h>

#include "platform/linux/pages/page_window.h"
#include "platform/linux/pages/window_focus_gtk.h"

namespace qw::platform {

namespace {

// Whether the window manager has yet to map a window the toolkit shows: the X server still has
// it unmapped, and not because it is minimised (a minimised window is unmapped too).
bool map_pending(PageWindow& window)
{
    GdkWindow* gdk_window = gtk_widget_get_window(window.window);
    if (!gtk_widget_get_visible(window.window) || gdk_window == nullptr ||
        (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0)
        return false;
    GdkDisplay* display = gdk_window_get_display(gdk_window);
    XWindowAttributes attributes{};
    gdk_x11_display_error_trap_push(display);
    const Status known = XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(gdk_window), &attributes);
    gdk_x11_display_error_trap_pop_ignored(display);
    return known != 0 && attributes.map_state == IsUnmapped;
}

gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer data)
{
    auto* window = static_cast<PageWindow*>(data);
    if (window->hide_when_mapped) {
        window->hide_when_mapped = false;
        gtk_widget_hide(widget);
    }
    return FALSE;
}

}  // namespace

void follow_mapping(PageWindow& window)
{
    g_signal_connect(window.window, "map-event", G_CALLBACK(on_map), &window);
}

bool show_window(std::string_view label)
{
    return with_window(label, [](PageWindow& window) {
        window.hide_when_mapped = false;
        begin_showing(window);
        gtk_widget_show(window.window);
        return true;
    });
}

bool hide_window(std::string_view label)
{
    return with_window(label, [](PageWindow& window) {
        // A window withdrawn before the window manager has mapped it, and shown again, can stay
        // unmapped for good: the manager may map it, then take the withdrawal as the last word
        // and drop the second request. So such a hiding waits for the map (a show in between
        // cancels it), and the manager sees each request after the one before was carried out.
        if (map_pending(window))
            window.hide_when_mapped = true;
        else
            gtk_widget_hide(window.window);
        return true;
    });
}

bool unminimize_window(std::string_view label)
{
    return with_window(label, [](PageWindow& window) {
        gtk_window_deiconify(GTK_WINDOW(window.window));
        return true;
    });
}

bool focus_window(std::string_view label)
{
    return with_window(label, [](PageWindow& window) {
        if (window.overlay)
            return false;
        GdkWindow* gdk_window = gtk_widget_get_window(window.window);
        // A current server time makes the window manager treat this as the user's own request.
        const guint32 when = gdk_window ? gdk_x11_get_server_time(gdk_window) : GDK_CURRENT_TIME;
        gtk_window_present_with_time(GTK_WINDOW(window.window), when);
        gtk_widget_grab_focus(GTK_WIDGET(window.view));
        return true;
    });
}

bool show_window_without_focus(std::string_view label)
{
    return with_window(label, [](PageWindow& window) {
        gtk_window_set_focus_on_map(GTK_WINDOW(window.window), FALSE);
        window.hide_when_mapped = false;
        begin_showing(window);
        gtk_widget_show(window.window);
        if (GdkWindow* gdk_window = gtk_widget_get_window(window.window))
            gdk_window_raise(gdk_window);
        return true;
    });
}

std::optional<bool> is_window_visible(std::string_view label)
{
    return ask_ui_thread<std::optional<bool>>([label = std::string(label)]() -> std::optional<bool> {
               PageWindow* window = find_window(label);
               if (window == nullptr || window->window == nullptr)
                   return std::nullopt;
               return gtk_widget_get_visible(window->window) != FALSE && !window->hide_when_mapped;
           })
        .value_or(std::nullopt);
}

}  // namespace qw::platform
