// Showing, hiding and activating page windows.
#include <gdk/gdkx.h>

#include "platform/linux/pages/page_window.h"
#include "platform/linux/pages/window_focus_gtk.h"

namespace qw::platform {

bool show_window(std::string_view label)
{
    return with_window(label, [](PageWindow& window) {
        begin_showing(window);
        gtk_widget_show(window.window);
        return true;
    });
}

bool hide_window(std::string_view label)
{
    return with_window(label, [](PageWindow& window) {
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
               return gtk_widget_get_visible(window->window) != FALSE;
           })
        .value_or(std::nullopt);
}

}  // namespace qw::platform
