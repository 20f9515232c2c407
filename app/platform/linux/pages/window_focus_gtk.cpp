// Whether the window's focus left for good is decided a moment later. A <select> list of the
// page is a popup of its own that grabs the keyboard and the pointer while it is open: the
// window is told it lost the focus, yet for the user (and for the X server, whose input focus
// stays where it was) it never did. The list gives no sign of closing, so the grab that it holds
// is what tells whether it is still open.
#include "platform/linux/pages/window_focus_gtk.h"

#include <gdk/gdkx.h>

#include <string>

namespace qw::platform {

namespace {

constexpr guint FOCUS_SETTLE_MS = 150;

struct FocusLoss {
    std::string label;
    unsigned times_shown;
};

// The X server's keyboard focus is on the window or inside it (the toolkit may focus a child).
bool x_focus_within(GtkWidget* widget)
{
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (gdk_window == nullptr)
        return false;
    GdkDisplay* display = gdk_window_get_display(gdk_window);
    Display* x_display = GDK_DISPLAY_XDISPLAY(display);
    const Window own = GDK_WINDOW_XID(gdk_window);
    gdk_x11_display_error_trap_push(display);
    Window current = None;
    int revert = 0;
    XGetInputFocus(x_display, &current, &revert);
    bool within = false;
    while (current != None && current != PointerRoot) {
        if (current == own) {
            within = true;
            break;
        }
        Window root = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(x_display, current, &root, &parent, &children, &count))
            break;
        if (children != nullptr)
            XFree(children);
        if (parent == root)
            break;
        current = parent;
    }
    gdk_x11_display_error_trap_pop_ignored(display);
    return within;
}

// A popup of this program holds the pointer or the keyboard (an open list does).
bool popup_holds_input(GtkWidget* widget)
{
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    if (seat == nullptr)
        return false;
    for (GdkDevice* device : {gdk_seat_get_pointer(seat), gdk_seat_get_keyboard(seat)}) {
        if (device != nullptr && gdk_display_device_is_grabbed(display, device))
            return true;
    }
    return false;
}

gboolean confirm_focus_lost(gpointer data)
{
    const auto* loss = static_cast<const FocusLoss*>(data);
    PageWindow* window = find_window(loss->label);
    // Shown again since: the loss belonged to the earlier showing, and the window coming back
    // (slowly, on a busy machine) is not active yet but has not lost anything.
    if (window == nullptr || window->window == nullptr || window->times_shown != loss->times_shown)
        return G_SOURCE_REMOVE;
    if (window->option_menu_open) {
        if (popup_holds_input(window->window))
            return G_SOURCE_CONTINUE;  // the list is still open: look again later
        window->option_menu_open = false;
        // Closed: the focus is back unless the user went elsewhere meanwhile. The server knows at
        // once; the toolkit learns it from an event that may still be on its way.
        if (x_focus_within(window->window))
            return G_SOURCE_REMOVE;
    } else if (gtk_window_is_active(GTK_WINDOW(window->window))) {
        return G_SOURCE_REMOVE;
    }
    WindowEvent event{WindowEventKind::FocusLost};
    if (window->on_event)
        window->on_event(event);
    return G_SOURCE_REMOVE;
}

void free_focus_loss(gpointer data)
{
    delete static_cast<FocusLoss*>(data);
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data)
{
    auto* window = static_cast<PageWindow*>(data);
    // A window that was hidden and at once shown again can still receive the focus-out of its
    // hiding: the X server sends it after the unmap, but the show was asked for before the event
    // was read. Until the server has mapped the window again it cannot have lost a focus it
    // never got, and the stale event must not hide the window just shown. A window that stays
    // hidden did lose the focus with its hiding.
    GdkWindow* gdk_window = gtk_widget_get_window(window->window);
    if (gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_WITHDRAWN) != 0 &&
        gtk_widget_get_visible(window->window))
        return FALSE;
    // Nor can a showing lose the focus before it had it: on a busy machine the focus-out of the
    // hiding may be read after the window is mapped again, before the window manager gave it
    // the focus back.
    if (!window->focused_since_shown)
        return FALSE;
    g_timeout_add_full(G_PRIORITY_DEFAULT, FOCUS_SETTLE_MS, confirm_focus_lost,
                       new FocusLoss{window->label, window->times_shown}, free_focus_loss);
    return FALSE;
}

gboolean on_show_option_menu(WebKitWebView*, WebKitOptionMenu*, GdkEvent*, GdkRectangle*, gpointer data)
{
    // The view shows its own list right after this; the menu object handed in here is dropped
    // then and says nothing about the list's end.
    static_cast<PageWindow*>(data)->option_menu_open = true;
    return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data)
{
    auto* window = static_cast<PageWindow*>(data);
    window->option_menu_open = false;
    window->focused_since_shown = true;
    return FALSE;
}

}  // namespace

void watch_focus(PageWindow& window)
{
    g_signal_connect(window.view, "show-option-menu", G_CALLBACK(on_show_option_menu), &window);
    g_signal_connect(window.window, "focus-out-event", G_CALLBACK(on_focus_out), &window);
    g_signal_connect(window.window, "focus-in-event", G_CALLBACK(on_focus_in), &window);
}

void begin_showing(PageWindow& window)
{
    // A window shown while it is shown keeps the focus it has.
    if (!gtk_widget_get_visible(window.window))
        window.focused_since_shown = false;
    ++window.times_shown;
}

}  // namespace qw::platform
