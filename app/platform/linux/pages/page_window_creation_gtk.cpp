// Building a page window: the GTK window the options describe, around a view of its page.
#include <gdk/gdkx.h>

#include <optional>
#include <string>

#include "platform/linux/pages/page_messages_webkit.h"
#include "platform/linux/pages/page_views_webkit.h"
#include "platform/linux/pages/page_window.h"
#include "platform/linux/pages/page_window_geometry_gtk.h"
#include "platform/linux/pages/title_bar_gtk.h"
#include "platform/linux/pages/window_focus_gtk.h"

namespace qw::platform {

namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* window = static_cast<PageWindow*>(data);
    WindowEvent event{WindowEventKind::CloseRequested};
    if (window->on_event)
        window->on_event(event);
    return event.close_prevented ? TRUE : FALSE;
}

void on_realize(GtkWidget*, gpointer data)
{
    auto* window = static_cast<PageWindow*>(data);
    apply_input_shape(*window);
}

void on_destroy(GtkWidget*, gpointer data)
{
    auto* window = static_cast<PageWindow*>(data);
    // The record goes later: the handler that runs now still holds it.
    std::string label = window->label;
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer text) -> gboolean {
        auto* name = static_cast<std::string*>(text);
        forget_window(*name);
        return G_SOURCE_REMOVE;
    }, new std::string(label), [](gpointer text) { delete static_cast<std::string*>(text); });
    window->window = nullptr;
    window->view = nullptr;
}

// The window's own background (seen where its page has not drawn yet), for this window only.
void paint_window_background(GtkWidget* gtk_window, const GdkRGBA& colour)
{
    // The toolkit writes the colour the same in every locale.
    char* text = gdk_rgba_to_string(&colour);
    const std::string css = std::string("window{background-color:") + text + ";}";
    g_free(text);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(gtk_window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

// The background colour asked for; none for a transparent window.
std::optional<GdkRGBA> background_of(const WindowOptions& options)
{
    if (!options.background || options.transparent)
        return std::nullopt;
    const auto& c = *options.background;
    return GdkRGBA{c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3] / 255.0};
}

// The window's kind, title, frame and the hints the window manager reads, before it is realized.
GtkWidget* new_toplevel(const WindowOptions& options, const std::optional<GdkRGBA>& background)
{
    GtkWidget* gtk_window = gtk_window_new(options.overlay ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(gtk_window), options.title.c_str());
    // The label as the window role lets tools and tests tell the windows apart.
    gtk_window_set_role(GTK_WINDOW(gtk_window), options.label.c_str());
    gtk_window_set_decorated(GTK_WINDOW(gtk_window), options.decorations);
    // Only the window manager draws its frame's buttons, and some offer minimising whatever a
    // window asks; a window that must not offer it draws its title bar itself.
    const bool own_title_bar = !options.overlay && options.decorations && (!options.minimizable || !options.maximizable);
    if (own_title_bar)
        add_title_bar(GTK_WINDOW(gtk_window), options.title.c_str(),
                      TitleBarLook{.background = background, .dark = options.theme == WindowTheme::Dark});
    // A GTK window that cannot be resized keeps the size it had when it was realized; ours is
    // realized hidden and must still follow the page's height, so a fixed size is expressed as
    // equal minimum and maximum sizes instead. A window with a title bar of its own takes the
    // size of its bar and view, and resizable it would offer the toolkit's own grips at its edges.
    gtk_window_set_resizable(GTK_WINDOW(gtk_window), own_title_bar ? options.resizable : TRUE);
    gtk_window_set_keep_above(GTK_WINDOW(gtk_window), options.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(gtk_window), options.skip_taskbar);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(gtk_window), options.skip_taskbar);
    gtk_window_set_focus_on_map(GTK_WINDOW(gtk_window), options.focused);
    if (options.overlay) {
        gtk_window_set_accept_focus(GTK_WINDOW(gtk_window), FALSE);
        gtk_window_set_type_hint(GTK_WINDOW(gtk_window), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    }
    // Window managers that go by the window type offer a dialog no minimising in their menus and
    // keys (openbox does not), and the menu of the toolkit's title bar greys it out for one.
    if (!options.overlay && !options.minimizable)
        gtk_window_set_type_hint(GTK_WINDOW(gtk_window), GDK_WINDOW_TYPE_HINT_DIALOG);
    if (options.centered)
        gtk_window_set_position(GTK_WINDOW(gtk_window), GTK_WIN_POS_CENTER);
    return gtk_window;
}

// What shows where the page draws nothing: the desktop beneath, or the colour asked for.
void paint_backgrounds(GtkWidget* gtk_window, WebKitWebView* view, const WindowOptions& options,
                       const std::optional<GdkRGBA>& background)
{
    if (options.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(gtk_window);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen))
            gtk_widget_set_visual(gtk_window, rgba);
        gtk_widget_set_app_paintable(gtk_window, TRUE);
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    } else if (background) {
        webkit_web_view_set_background_color(view, &*background);
        paint_window_background(gtk_window, *background);
    }
}

// The look and the window functions asked of the window manager; once the window is realized.
void ask_window_manager(GtkWidget* gtk_window, const WindowOptions& options)
{
    // The dark look belongs to this window alone: the toolkit's own setting for it would turn
    // every other window and menu of the program dark as well.
    if (options.theme == WindowTheme::Dark)
        gdk_x11_window_set_theme_variant(gtk_widget_get_window(gtk_window), const_cast<char*>("dark"));
    if (options.minimizable && options.maximizable)
        return;
    // What window managers that honour it offer in their own menus and keys. The frame they
    // would draw is asked away by the toolkit for a window with a title bar of its own.
    int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
    if (options.resizable)
        functions |= GDK_FUNC_RESIZE;
    if (options.minimizable)
        functions |= GDK_FUNC_MINIMIZE;
    if (options.maximizable)
        functions |= GDK_FUNC_MAXIMIZE;
    gdk_window_set_functions(gtk_widget_get_window(gtk_window), static_cast<GdkWMFunction>(functions));
}

std::expected<void, std::string> create_on_ui_thread(const WindowOptions& options)
{
    if (find_window(options.label) != nullptr)
        return std::unexpected("Fenster „" + options.label + "“ gibt es schon");

    auto record = std::make_unique<PageWindow>();
    record->label = options.label;
    record->overlay = options.overlay;
    record->resizable = options.resizable;
    PageWindow& window = *record;

    WebKitUserContentManager* content = new_page_messages(window, options.init_script);
    WebKitWebView* view = new_page_view(content);
    g_object_unref(content);

    const std::optional<GdkRGBA> background = background_of(options);
    GtkWidget* gtk_window = new_toplevel(options, background);
    paint_backgrounds(gtk_window, view, options, background);

    // The view's request fixes the size: a window that cannot be resized takes its child's size.
    gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(options.width), static_cast<int>(options.height));
    gtk_window_set_default_size(GTK_WINDOW(gtk_window), static_cast<int>(options.width), static_cast<int>(options.height));
    gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(view));
    window.window = gtk_window;
    window.view = view;

    g_signal_connect(gtk_window, "delete-event", G_CALLBACK(on_delete), &window);
    watch_focus(window);
    follow_mapping(window);
    g_signal_connect(gtk_window, "realize", G_CALLBACK(on_realize), &window);
    g_signal_connect(gtk_window, "destroy", G_CALLBACK(on_destroy), &window);

    fix_size(window, static_cast<int>(options.width), static_cast<int>(options.height));
    add_window(std::move(record));

    gtk_widget_show(GTK_WIDGET(view));
    gtk_widget_realize(gtk_window);
    ask_window_manager(gtk_window, options);

    const std::string uri = std::string(PAGE_BASE_URL) + options.page;
    webkit_web_view_load_uri(view, uri.c_str());
    if (options.visible)
        gtk_widget_show(gtk_window);
    return {};
}

}  // namespace

std::expected<void, std::string> create_page_window(const WindowOptions& options)
{
    auto created = ask_ui_thread<std::expected<void, std::string>>([options] { return create_on_ui_thread(options); });
    if (!created)
        return std::unexpected(std::string("Oberfläche läuft nicht"));
    return *created;
}

}  // namespace qw::platform
