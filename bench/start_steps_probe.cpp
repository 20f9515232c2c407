// Preloaded by the start benchmark into the program it starts (the application or the bare
// window) to see the steps of a start that no window on the X server shows: GTK initialised,
// each page's load asked for, committed and finished, the panel's "bereit" and "groesse"
// messages as the UI thread receives them, and the state push as it reaches the page's view.
// Each step is one line "<step> <page> <nanoseconds of CLOCK_MONOTONIC>" appended to the file
// that QW_START_STEPS names. Every call is passed on unchanged. The probe takes itself out of
// the environment at once, so the processes the program starts (web process, engine) run
// without it.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

int steps_file = -1;

__attribute__((constructor)) void open_steps_file()
{
    if (const char* path = std::getenv("QW_START_STEPS"))
        steps_file = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ::unsetenv("QW_START_STEPS");
    ::unsetenv("LD_PRELOAD");
}

void note(const char* step, const char* page)
{
    if (steps_file < 0)
        return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    char line[128];
    const int length = std::snprintf(line, sizeof line, "%s %s %lld\n", step, page,
                                     static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
    // One short write with O_APPEND: lines from two threads never mix.
    if (length > 0)
        (void)!::write(steps_file, line, std::size_t(length));
}

template<typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// "panel.html" from "quenlo://localhost/panel.html"; "bare" for a page given as text.
const char* page_name(const char* uri)
{
    if (uri == nullptr)
        return "bare";
    const char* slash = std::strrchr(uri, '/');
    return ::strdup(slash != nullptr ? slash + 1 : uri);  // kept for the life of the process
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer page)
{
    if (event == WEBKIT_LOAD_COMMITTED)
        note("committed", static_cast<const char*>(page));
    else if (event == WEBKIT_LOAD_FINISHED)
        note("finished", static_cast<const char*>(page));
}

void follow_load(WebKitWebView* view, const char* page)
{
    note("load", page);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), const_cast<char*>(page));
}

}  // namespace

extern "C" {

gboolean gtk_init_check(int* argc, char*** argv)
{
    static auto real = next<gboolean (*)(int*, char***)>("gtk_init_check");
    const gboolean up = real(argc, argv);
    note("gtk", "-");
    return up;
}

void gtk_init(int* argc, char*** argv)
{
    static auto real = next<void (*)(int*, char***)>("gtk_init");
    real(argc, argv);
    note("gtk", "-");
}

void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri)
{
    static auto real = next<void (*)(WebKitWebView*, const gchar*)>("webkit_web_view_load_uri");
    follow_load(view, page_name(uri));
    real(view, uri);
}

void webkit_web_view_load_html(WebKitWebView* view, const gchar* content, const gchar* base_uri)
{
    static auto real = next<void (*)(WebKitWebView*, const gchar*, const gchar*)>("webkit_web_view_load_html");
    follow_load(view, "bare");
    real(view, content, base_uri);
}

void webkit_web_view_evaluate_javascript(WebKitWebView* view, const char* script, gssize length, const char* world,
                                         const char* source_uri, GCancellable* cancellable,
                                         GAsyncReadyCallback callback, gpointer user_data)
{
    static auto real = next<void (*)(WebKitWebView*, const char*, gssize, const char*, const char*, GCancellable*,
                                     GAsyncReadyCallback, gpointer)>("webkit_web_view_evaluate_javascript");
    if (script != nullptr && std::strncmp(script, "window.quenlo.update(", 21) == 0)
        note("push", "panel.html");
    real(view, script, length, world, source_uri, cancellable, callback, user_data);
}

// The application reads every page message's arguments as JSON on its UI thread.
char* jsc_value_to_json(JSCValue* value, guint indent)
{
    static auto real = next<char* (*)(JSCValue*, guint)>("jsc_value_to_json");
    char* json = real(value, indent);
    if (json != nullptr && std::strstr(json, "\"fenster\":\"panel\"") != nullptr) {
        if (std::strstr(json, "\"typ\":\"bereit\"") != nullptr)
            note("bereit", "panel.html");
        else if (std::strstr(json, "\"typ\":\"groesse\"") != nullptr)
            note("groesse", "panel.html");
    }
    return json;
}

}  // extern "C"
