// A stand-in for the user's focused application in end-to-end tests: one GTK window with a text
// entry that takes the keyboard focus. Every change of the entry is written to <dir>/entry.txt
// (atomically), so a test can see what a synthetic Ctrl+V inserted. Optionally the program
// first owns the CLIPBOARD with a text target and a binary target, so a test can check that
// the user's clipboard survives a paste.
//
// With --key-log every key event the window receives is appended to <dir>/keys.txt as
// "press|release <key name> <X server time in ms>", for timing measurements.
//
//   qw-test-entry-window <dir> [--clipboard-text TEXT] [--clipboard-binary FILE] [--key-log]
//
// <dir>/ready is written once the entry has the focus; it holds the window's X id.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string state_dir;
std::string clipboard_text;
std::string clipboard_binary;
bool own_clipboard = false;
bool ready_written = false;
FILE* key_log = nullptr;

constexpr const char* PROBE_TARGET = "application/x-qw-probe";

void write_atomically(const std::string& name, const std::string& bytes)
{
    const std::string path = state_dir + "/" + name;
    const std::string temp = path + ".tmp";
    {
        std::ofstream file(temp, std::ios::binary | std::ios::trunc);
        file << bytes;
    }
    std::rename(temp.c_str(), path.c_str());
}

void on_changed(GtkEditable* editable, gpointer)
{
    write_atomically("entry.txt", gtk_entry_get_text(GTK_ENTRY(editable)));
}

void on_clipboard_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer)
{
    if (info == 1) {
        gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                               reinterpret_cast<const guchar*>(clipboard_binary.data()),
                               static_cast<gint>(clipboard_binary.size()));
        return;
    }
    gtk_selection_data_set_text(data, clipboard_text.c_str(), static_cast<gint>(clipboard_text.size()));
}

void on_clipboard_clear(GtkClipboard*, gpointer) {}

void take_clipboard()
{
    GtkTargetEntry targets[] = {
        {const_cast<gchar*>("UTF8_STRING"), 0, 0},
        {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 0},
        {const_cast<gchar*>(PROBE_TARGET), 0, 1},
    };
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_with_data(clipboard, targets, G_N_ELEMENTS(targets), on_clipboard_get,
                                on_clipboard_clear, nullptr);
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer)
{
    if (key_log != nullptr) {
        std::fprintf(key_log, "%s %s %u\n", event->type == GDK_KEY_PRESS ? "press" : "release",
                     gdk_keyval_name(event->keyval), event->time);
        std::fflush(key_log);
    }
    return FALSE;
}

gboolean on_map(GtkWidget* window, GdkEvent*, gpointer)
{
    // Without a window manager nobody hands out the focus: take it once the window is viewable.
    gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
    return FALSE;
}

gboolean on_focus_in(GtkWidget* window, GdkEvent*, gpointer)
{
    if (ready_written)
        return FALSE;
    ready_written = true;
    if (own_clipboard)
        take_clipboard();
    const auto xid = GDK_WINDOW_XID(gtk_widget_get_window(window));
    write_atomically("ready", std::to_string(xid));
    return FALSE;
}

}  // namespace

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <dir> [--clipboard-text TEXT] [--clipboard-binary FILE] [--key-log]\n", argv[0]);
        return 2;
    }
    state_dir = argv[1];
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--key-log") == 0) {
            key_log = std::fopen((state_dir + "/keys.txt").c_str(), "a");
            continue;
        }
        if (i + 1 >= argc)
            break;
        if (std::strcmp(argv[i], "--clipboard-text") == 0) {
            clipboard_text = argv[++i];
            own_clipboard = true;
        } else if (std::strcmp(argv[i], "--clipboard-binary") == 0) {
            std::ifstream file(argv[++i], std::ios::binary);
            clipboard_binary.assign(std::istreambuf_iterator<char>(file), {});
            own_clipboard = true;
        }
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "qw-test-entry-window");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 60);
    gtk_window_move(GTK_WINDOW(window), 100, 100);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
    g_signal_connect(window, "key-release-event", G_CALLBACK(on_key), nullptr);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(entry);
    write_atomically("entry.txt", "");
    gtk_main();
    return 0;
}
