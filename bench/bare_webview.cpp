// The baseline of the start and memory benchmarks: a bare GTK window with one web view that
// loads an empty page, with WebKit's default settings. Its window has the role "bare" and opens
// 320 x 600, as the panel does; when the window is mapped and the page has finished loading it
// takes a height of 599, so a watcher on the X server sees the moment as it sees the panel take
// its page's height, and it prints a line (for a benchmark that only waits for it). Then it
// idles until it is killed. With --hidden the window is never shown, as the application's are
// at rest, and the line comes when the page has loaded. With --animated the page moves a 2 x 2 px
// element by one pixel every frame: the least a page that draws every frame can cost. SIGUSR1
// hides the window (a benchmark hides it when it hides a window of the application).
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

constexpr int WIDTH = 320;
constexpr int HEIGHT = 600;
constexpr int READY_HEIGHT = 599;

constexpr const char* EMPTY_PAGE = "<!DOCTYPE html><html><body></body></html>";
constexpr const char* ANIMATED_PAGE =
    "<!DOCTYPE html><html><body><div id=d style='position:absolute;top:8px;width:2px;height:2px;background:#888'>"
    "</div><script>var x=0;function f(){x=(x+1)%100;d.style.left=x+'px';requestAnimationFrame(f);}"
    "requestAnimationFrame(f);</script></body></html>";

struct Progress {
    GtkWidget* window = nullptr;
    bool mapped = false;
    bool loaded = false;
    bool told = false;
};

void tell_when_ready(Progress& progress)
{
    if (!progress.mapped || !progress.loaded || progress.told)
        return;
    progress.told = true;
    if (gtk_widget_get_visible(progress.window))
        gtk_window_resize(GTK_WINDOW(progress.window), WIDTH, READY_HEIGHT);
    std::printf("ready\n");
    std::fflush(stdout);
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data)
{
    auto& progress = *static_cast<Progress*>(data);
    progress.mapped = true;
    tell_when_ready(progress);
    return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    auto& progress = *static_cast<Progress*>(data);
    progress.loaded = true;
    tell_when_ready(progress);
}

gboolean on_hide_signal(gpointer window)
{
    gtk_widget_hide(GTK_WIDGET(window));
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv)
{
    bool hidden = false;
    bool animated = false;
    for (int i = 1; i < argc; ++i) {
        hidden = hidden || std::strcmp(argv[i], "--hidden") == 0;
        animated = animated || std::strcmp(argv[i], "--animated") == 0;
    }
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    Progress progress;
    progress.mapped = hidden;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    progress.window = window;
    gtk_window_set_title(GTK_WINDOW(window), "bare web view");
    gtk_window_set_role(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), WIDTH, HEIGHT);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), &progress);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &progress);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), animated ? ANIMATED_PAGE : EMPTY_PAGE, nullptr);
    g_unix_signal_add(SIGUSR1, on_hide_signal, window);
    if (hidden)
        gtk_widget_show(view);
    else
        gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
