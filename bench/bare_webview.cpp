// The baseline of the start benchmark: a bare GTK window with one web view that loads an empty
// page, with WebKit's default settings (the application keeps them too). When its window is
// mapped and the page has finished loading it prints the monotonic clock in nanoseconds on one
// line, so the benchmark that started it knows how long the start took; then it idles until it
// is killed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>

namespace {

struct Progress {
    bool mapped = false;
    bool loaded = false;
    bool told = false;
};

void tell_when_ready(Progress& progress)
{
    if (!progress.mapped || !progress.loaded || progress.told)
        return;
    progress.told = true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("%lld\n", static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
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
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    Progress progress;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare web view");
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 600);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), &progress);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &progress);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!DOCTYPE html><html><body></body></html>", nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
