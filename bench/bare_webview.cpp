// The baseline of the start and memory benchmarks: a bare GTK window with one web view that
// loads an empty page, with WebKit's default settings. Its window has the role "bare" and opens
// 320 x 600, as the panel does; when the window is mapped and the page has finished loading it
// takes a height of 599, so a watcher on the X server sees the moment as it sees the panel take
// its page's height, and it prints a line (for a benchmark that only waits for it). Then it
// idles until it is killed. With --hidden the window is never shown, as the application's are
// at rest, and the line comes when the page has loaded.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr int WIDTH = 320;
constexpr int HEIGHT = 600;
constexpr int READY_HEIGHT = 599;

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

}  // namespace

int main(int argc, char** argv)
{
    const bool hidden = argc > 1 && std::strcmp(argv[1], "--hidden") == 0;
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
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!DOCTYPE html><html><body></body></html>", nullptr);
    if (hidden)
        gtk_widget_show(view);
    else
        gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
