// Signals arrive through GLib's signal sources, so `before_end` runs on the UI thread between
// two events rather than inside a signal handler. Xlib reports a lost display through its one
// process-wide I/O error handler, which ends the process when it returns: ours runs `before_end`
// first and then hands on to the handler that was there before.
#include "platform/session_end.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <atomic>
#include <mutex>

namespace qw::platform {

namespace {

std::function<void()> last_words;  // set once, on the UI thread, before any source can call it
std::once_flag said;
Display* ui_display = nullptr;     // the UI thread's connection; set with last_words
std::atomic<XIOErrorHandler> earlier_io_handler{nullptr};

void say_last_words()
{
    std::call_once(said, [] {
        if (last_words)
            last_words();
    });
}

gboolean on_end_signal(gpointer data)
{
    const int sig = GPOINTER_TO_INT(data);
    say_last_words();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return G_SOURCE_REMOVE;
}

int on_display_io_error(Display* display)
{
    if (display == ui_display)
        say_last_words();
    // Without an earlier handler Xlib itself ends the process once this returns.
    const XIOErrorHandler earlier = earlier_io_handler.load();
    return earlier != nullptr ? earlier(display) : 0;
}

}  // namespace

void call_before_session_end(std::function<void()> before_end)
{
    last_words = std::move(before_end);
    if (GdkDisplay* display = gdk_display_get_default(); display != nullptr && GDK_IS_X11_DISPLAY(display))
        ui_display = gdk_x11_display_get_xdisplay(display);
    earlier_io_handler = XSetIOErrorHandler(on_display_io_error);
    for (int sig : {SIGTERM, SIGHUP, SIGINT})
        g_unix_signal_add(sig, on_end_signal, GINT_TO_POINTER(sig));
}

}  // namespace qw::platform
