// A clipboard owner for tests: takes the X11 CLIPBOARD and offers the given targets with the
// bytes of the given files (large ones go out incrementally, as real programs do), or with
// --silent owns it without ever answering a request. Writes <ready-file> once it owns the
// clipboard, then runs until it is killed.
//
//   qw-test-clipboard-owner <ready-file> [--silent] [--target NAME FILE]...
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Target {
    std::string name;
    std::string bytes;
};

std::vector<Target> targets;

void write_ready(const char* path)
{
    const std::string temp = std::string(path) + ".tmp";
    {
        std::ofstream file(temp);
        file << "owner\n";
    }
    std::rename(temp.c_str(), path);
}

void answer(GtkClipboard*, GtkSelectionData* data, guint index, gpointer)
{
    const Target& target = targets.at(index);
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(target.bytes.data()), static_cast<gint>(target.bytes.size()));
}

void cleared(GtkClipboard*, gpointer) { }

int own_silently(const char* ready)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return 1;
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    XSetSelectionOwner(display, clipboard, window, CurrentTime);
    if (XGetSelectionOwner(display, clipboard) != window)
        return 1;
    XSync(display, False);
    write_ready(ready);
    // Requests pile up unread: the owner is alive but never answers.
    for (;;)
        pause();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <ready-file> [--silent] [--target NAME FILE]...\n", argv[0]);
        return 2;
    }
    bool silent = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--silent") == 0) {
            silent = true;
        } else if (std::strcmp(argv[i], "--target") == 0 && i + 2 < argc) {
            std::ifstream file(argv[i + 2], std::ios::binary);
            targets.push_back({argv[i + 1], std::string(std::istreambuf_iterator<char>(file), {})});
            i += 2;
        }
    }
    if (silent)
        return own_silently(argv[1]);

    gtk_init(&argc, &argv);
    std::vector<GtkTargetEntry> entries;
    for (guint i = 0; i < targets.size(); ++i)
        entries.push_back({const_cast<gchar*>(targets[i].name.c_str()), 0, i});
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!gtk_clipboard_set_with_data(clipboard, entries.data(), static_cast<guint>(entries.size()), answer, cleared,
                                     nullptr))
        return 1;
    write_ready(argv[1]);
    gtk_main();
    return 0;
}
