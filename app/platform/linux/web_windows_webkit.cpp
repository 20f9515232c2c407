// Page windows on GTK 3 and WebKitGTK. Every GTK and WebKit object lives on the UI thread;
// callers on other threads hand their work over and, where they need an answer, wait for it.
//
// Each window gets a content manager of its own, so the backend knows which window's page
// called a command from where the message arrived, never from what the page says. All pages
// share one web process (each view is related to one that exists): a process per page would
// cost its memory and its idle wake-ups for pages this small. Should that process end, each
// page is loaded again in a process of its own (views are related only when they are made).
#include "platform/web_windows.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/pending_answer.h"
#include "platform/linux/png_image.h"
#include "platform/linux/screen_geometry.h"
#include "platform/linux/title_bar_gtk.h"
#include "platform/ui_thread.h"

namespace qw::platform {

namespace {

constexpr const char* PAGE_SCHEME = "quenlo";
constexpr const char* INVOKE_HANDLER = "quenloInvoke";

// Defines the page-side command function before anything else runs in the page. It keeps the
// native handler in a closure, because the page's own initialisation script may replace
// window.webkit.
constexpr const char* INVOKE_SCRIPT =
    "(function(){var h=window.webkit.messageHandlers.quenloInvoke;"
    "Object.defineProperty(window,'__quenloInvoke',{value:function(c,a){"
    "return h.postMessage({cmd:String(c),args:a===undefined?{}:a});}});})();";

struct PageWindow {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool overlay = false;
    bool resizable = true;
    bool ignore_mouse = false;
    bool option_menu_open = false;  // a <select> list of the page is open
    unsigned times_shown = 0;       // a focus loss belongs to the showing it happened in
    bool focused_since_shown = false;  // the showing has had the focus, so it can lose it
    WindowEventHandler on_event;
};

// Touched on the UI thread only.
std::map<std::string, std::unique_ptr<PageWindow>, std::less<>> windows;
WebKitWebContext* web_context = nullptr;

// Set once before the first window; read on the UI thread.
std::mutex handlers_mutex;
PageAssetLookup asset_lookup;       // guarded by handlers_mutex
PageCommandHandler command_handler;  // guarded by handlers_mutex

PageWindow* find(std::string_view label)
{
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
}

void serve_page_asset(WebKitURISchemeRequest* request, gpointer)
{
    PageAssetLookup lookup;
    {
        std::lock_guard lock(handlers_mutex);
        lookup = asset_lookup;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<PageAsset> asset;
    if (lookup && path != nullptr)
        asset = lookup(path);
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The table lives as long as the program, so the stream may read it in place.
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                                static_cast<gssize>(asset->bytes.size()), nullptr);
    const std::string content_type(asset->content_type);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->bytes.size()), content_type.c_str());
    g_object_unref(stream);
}

// How often the web process measures its own memory use (it reads its whole memory map for it,
// a few tens of milliseconds of CPU); the browser engine's default is every 30 s. Pages this
// small never come near its limits.
constexpr double MEMORY_CHECK_SECONDS = 300.0;

WebKitWebContext* context()
{
    if (web_context != nullptr)
        return web_context;
    // Nothing of the pages is kept on disk: no cache, no cookies, no local storage.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, MEMORY_CHECK_SECONDS);
    web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                  "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    g_object_unref(data);
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web_context, PAGE_SCHEME, serve_page_asset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME);
    return web_context;
}

std::string json_of(JSCValue* value)
{
    if (value == nullptr || jsc_value_is_undefined(value))
        return "null";
    char* text = jsc_value_to_json(value, 0);
    std::string json = text ? text : "null";
    g_free(text);
    return json;
}

gboolean on_page_command(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    const auto* window = static_cast<PageWindow*>(data);
    PageCommand command;
    command.label = window->label;
    if (jsc_value_is_object(message)) {
        JSCValue* name = jsc_value_object_get_property(message, "cmd");
        if (jsc_value_is_string(name)) {
            char* text = jsc_value_to_string(name);
            command.name = text ? text : "";
            g_free(text);
        }
        g_object_unref(name);
        JSCValue* args = jsc_value_object_get_property(message, "args");
        command.args_json = jsc_value_is_object(args) ? json_of(args) : "{}";
        g_object_unref(args);
    }

    PageCommandHandler handler;
    {
        std::lock_guard lock(handlers_mutex);
        handler = command_handler;
    }
    PageCommandResult result{PageCommandResult::Kind::NotHandled, {}};
    if (handler && !command.name.empty())
        result = handler(std::move(command));

    switch (result.kind) {
    case PageCommandResult::Kind::Handled: {
        JSCValue* null_value = jsc_value_new_null(jsc_value_get_context(message));
        webkit_script_message_reply_return_value(reply, null_value);
        g_object_unref(null_value);
        break;
    }
    case PageCommandResult::Kind::NotHandled:
        webkit_script_message_reply_return_error_message(reply, "command not found");
        break;
    case PageCommandResult::Kind::Rejected:
        webkit_script_message_reply_return_error_message(reply, result.error.c_str());
        break;
    }
    return TRUE;
}

// Pages never navigate anywhere but to the embedded pages, and never open windows.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* request = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(navigation));
    const std::string uri = webkit_uri_request_get_uri(request);
    if (uri.starts_with(PAGE_BASE_URL) || uri == "about:blank")
        return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* window = static_cast<PageWindow*>(data);
    WindowEvent event{WindowEventKind::CloseRequested};
    if (window->on_event)
        window->on_event(event);
    return event.close_prevented ? TRUE : FALSE;
}

// Whether the window's focus left for good is decided a moment later. A <select> list of the
// page is a popup of its own that grabs the keyboard and the pointer while it is open: the
// window is told it lost the focus, yet for the user (and for the X server, whose input focus
// stays where it was) it never did. The list gives no sign of closing, so the grab that it holds
// is what tells whether it is still open.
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
    PageWindow* window = find(loss->label);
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

// A page whose process crashed or was killed is loaded again, so the window never stays blank;
// the page announces itself anew and the backend sends it its state.
void on_page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer)
{
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        webkit_web_view_reload(view);
}

void apply_input_shape(PageWindow& window)
{
    GdkWindow* gdk_window = gtk_widget_get_window(window.window);
    if (gdk_window == nullptr || !window.ignore_mouse)
        return;
    cairo_region_t* nothing = cairo_region_create();
    gdk_window_input_shape_combine_region(gdk_window, nothing, 0, 0);
    cairo_region_destroy(nothing);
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
        windows.erase(*name);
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

// A window that must not be resized gets its size as both its smallest and its largest.
void fix_size(PageWindow& window, int width, int height)
{
    if (window.resizable)
        return;
    GdkGeometry size{};
    size.min_width = size.max_width = width;
    size.min_height = size.max_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window.window), nullptr, &size,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

int window_scale(const PageWindow& window)
{
    return gtk_widget_get_scale_factor(window.window);
}

std::expected<void, std::string> create_on_ui_thread(const WindowOptions& options)
{
    if (find(options.label) != nullptr)
        return std::unexpected("Fenster „" + options.label + "“ gibt es schon");

    auto record = std::make_unique<PageWindow>();
    record->label = options.label;
    record->overlay = options.overlay;
    PageWindow* window = record.get();

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::quenloInvoke", G_CALLBACK(on_page_command), window);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, INVOKE_HANDLER, nullptr);
    for (const std::string& source : {std::string(INVOKE_SCRIPT), options.init_script}) {
        if (source.empty())
            continue;
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    // A view related to another one runs its page in that one's web process.
    WebKitWebView* related = nullptr;
    for (const auto& [label, other] : windows)
        if (other->view != nullptr && related == nullptr)
            related = other->view;
    auto* view = WEBKIT_WEB_VIEW(related != nullptr
                                     ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                    "user-content-manager", content, nullptr)
                                     : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(),
                                                    "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Canvases draw on the CPU: with accelerated canvases, the software GL that desktops without
    // a graphics driver fall back to crashes the pages' process on a busy machine (every page
    // then loads anew, blank for a moment and its animations restarted). The pages' canvases are
    // small layers of sparks.
    webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
    // The hardware-acceleration policy stays at its default, so drawing stays composited: without
    // compositing, half-transparent pixels of a transparent page pile up from frame to frame.
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "show-option-menu", G_CALLBACK(on_show_option_menu), window);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_page_process_ended), nullptr);

    GtkWidget* gtk_window = gtk_window_new(options.overlay ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(gtk_window), options.title.c_str());
    // The label as the window role lets tools and tests tell the windows apart.
    gtk_window_set_role(GTK_WINDOW(gtk_window), options.label.c_str());
    gtk_window_set_decorated(GTK_WINDOW(gtk_window), options.decorations);
    std::optional<GdkRGBA> background;
    if (options.background && !options.transparent) {
        const auto& c = *options.background;
        background = GdkRGBA{c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3] / 255.0};
    }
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

    // The view's request fixes the size: a window that cannot be resized takes its child's size.
    gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(options.width), static_cast<int>(options.height));
    gtk_window_set_default_size(GTK_WINDOW(gtk_window), static_cast<int>(options.width), static_cast<int>(options.height));
    gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(view));

    g_signal_connect(gtk_window, "delete-event", G_CALLBACK(on_delete), window);
    g_signal_connect(gtk_window, "focus-out-event", G_CALLBACK(on_focus_out), window);
    g_signal_connect(gtk_window, "focus-in-event", G_CALLBACK(on_focus_in), window);
    g_signal_connect(gtk_window, "realize", G_CALLBACK(on_realize), window);
    g_signal_connect(gtk_window, "destroy", G_CALLBACK(on_destroy), window);

    record->window = gtk_window;
    record->view = view;
    record->resizable = options.resizable;
    fix_size(*record, static_cast<int>(options.width), static_cast<int>(options.height));
    windows.emplace(options.label, std::move(record));

    gtk_widget_show(GTK_WIDGET(view));
    gtk_widget_realize(gtk_window);
    // The dark look belongs to this window alone: the toolkit's own setting for it would turn
    // every other window and menu of the program dark as well.
    if (options.theme == WindowTheme::Dark)
        gdk_x11_window_set_theme_variant(gtk_widget_get_window(gtk_window), const_cast<char*>("dark"));
    if (!options.minimizable || !options.maximizable) {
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

    const std::string uri = std::string(PAGE_BASE_URL) + options.page;
    webkit_web_view_load_uri(view, uri.c_str());
    if (options.visible)
        gtk_widget_show(gtk_window);
    return {};
}

template<typename Fn>
bool with_window(std::string_view label, Fn fn)
{
    return ask_ui_thread<bool>([label = std::string(label), fn = std::move(fn)]() mutable {
               PageWindow* window = find(label);
               if (window == nullptr || window->window == nullptr)
                   return false;
               return fn(*window);
           })
        .value_or(false);
}

std::optional<Monitor> monitor_record(GdkMonitor* monitor)
{
    if (monitor == nullptr)
        return std::nullopt;
    return to_physical_monitor(monitor);
}

void on_eval_done(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<std::shared_ptr<Pending<std::expected<std::string, std::string>>>> pending(
        static_cast<std::shared_ptr<Pending<std::expected<std::string, std::string>>>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
        std::string text = error ? error->message : "script failed";
        if (error)
            g_error_free(error);
        (*pending)->fulfil(std::unexpected(text));
        return;
    }
    (*pending)->fulfil(json_of(value));
    g_object_unref(value);
}

}  // namespace

void set_page_assets(PageAssetLookup lookup)
{
    std::lock_guard lock(handlers_mutex);
    asset_lookup = std::move(lookup);
}

void set_page_command_handler(PageCommandHandler handler)
{
    std::lock_guard lock(handlers_mutex);
    command_handler = std::move(handler);
}

std::expected<void, std::string> create_web_window(const WindowOptions& options)
{
    auto created = ask_ui_thread<std::expected<void, std::string>>([options] { return create_on_ui_thread(options); });
    if (!created)
        return std::unexpected(std::string("Oberfläche läuft nicht"));
    return *created;
}

bool window_exists(std::string_view label)
{
    return with_window(label, [](PageWindow&) { return true; });
}

bool show_window(std::string_view label)
{
    return with_window(label, [](PageWindow& window) {
        // A window shown while it is shown keeps the focus it has.
        if (!gtk_widget_get_visible(window.window))
            window.focused_since_shown = false;
        ++window.times_shown;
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
        // A window shown while it is shown keeps the focus it has.
        if (!gtk_widget_get_visible(window.window))
            window.focused_since_shown = false;
        ++window.times_shown;
        gtk_widget_show(window.window);
        if (GdkWindow* gdk_window = gtk_widget_get_window(window.window))
            gdk_window_raise(gdk_window);
        return true;
    });
}

std::optional<bool> is_window_visible(std::string_view label)
{
    return ask_ui_thread<std::optional<bool>>([label = std::string(label)]() -> std::optional<bool> {
               PageWindow* window = find(label);
               if (window == nullptr || window->window == nullptr)
                   return std::nullopt;
               return gtk_widget_get_visible(window->window) != FALSE;
           })
        .value_or(std::nullopt);
}

bool set_window_size(std::string_view label, double logical_width, double logical_height)
{
    return with_window(label, [logical_width, logical_height](PageWindow& window) {
        const int width = static_cast<int>(logical_width);
        const int height = static_cast<int>(logical_height);
        fix_size(window, width, height);
        gtk_widget_set_size_request(GTK_WIDGET(window.view), width, height);
        gtk_window_resize(GTK_WINDOW(window.window), width, height);
        return true;
    });
}

bool set_window_position(std::string_view label, int physical_x, int physical_y)
{
    return with_window(label, [physical_x, physical_y](PageWindow& window) {
        const int scale = window_scale(window);
        gtk_window_move(GTK_WINDOW(window.window), physical_x / scale, physical_y / scale);
        return true;
    });
}

bool set_ignore_mouse(std::string_view label)
{
    return with_window(label, [](PageWindow& window) {
        window.ignore_mouse = true;
        apply_input_shape(window);
        return true;
    });
}

std::optional<Monitor> monitor_at_point(double physical_x, double physical_y)
{
    return ask_ui_thread<std::optional<Monitor>>([physical_x, physical_y]() -> std::optional<Monitor> {
               return monitor_record(monitor_containing(physical_x, physical_y));
           })
        .value_or(std::nullopt);
}

std::optional<Monitor> monitor_of_window(std::string_view label)
{
    return ask_ui_thread<std::optional<Monitor>>([label = std::string(label)]() -> std::optional<Monitor> {
               PageWindow* window = find(label);
               if (window == nullptr || window->window == nullptr)
                   return std::nullopt;
               GdkWindow* gdk_window = gtk_widget_get_window(window->window);
               if (gdk_window == nullptr)
                   return std::nullopt;
               return monitor_record(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk_window), gdk_window));
           })
        .value_or(std::nullopt);
}

bool set_window_event_handler(std::string_view label, WindowEventHandler handler)
{
    return with_window(label, [handler = std::move(handler)](PageWindow& window) mutable {
        window.on_event = std::move(handler);
        return true;
    });
}

void eval_script(std::string_view label, std::string script)
{
    (void)post_to_ui_thread([label = std::string(label), script = std::move(script)] {
        PageWindow* window = find(label);
        if (window == nullptr || window->view == nullptr)
            return;
        webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
}

std::expected<std::string, std::string> eval_script_for_result(std::string_view label, std::string script,
                                                               std::chrono::milliseconds deadline)
{
    using Answer = std::expected<std::string, std::string>;
    auto pending = std::make_shared<Pending<Answer>>();
    const bool queued = post_to_ui_thread([pending, label = std::string(label), script = std::move(script)] {
        PageWindow* window = find(label);
        if (window == nullptr || window->view == nullptr) {
            pending->fulfil(std::unexpected("Fenster „" + label + "“ gibt es nicht"));
            return;
        }
        webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, on_eval_done, new std::shared_ptr<Pending<Answer>>(pending));
    });
    if (!queued)
        return std::unexpected(std::string("Oberfläche läuft nicht"));
    auto answer = pending->wait(deadline);
    if (!answer)
        return std::unexpected(std::string("keine Antwort der Seite"));
    return *answer;
}

void set_application_identity(std::string_view display_name, std::string_view program_name)
{
    g_set_prgname(std::string(program_name).c_str());
    g_set_application_name(std::string(display_name).c_str());
}

void set_default_window_icon(std::span<const std::span<const std::uint8_t>> png_images)
{
    std::vector<std::vector<std::uint8_t>> copies;
    for (auto image : png_images)
        copies.emplace_back(image.begin(), image.end());
    (void)run_on_ui_thread([copies = std::move(copies)] {
        GList* icons = nullptr;
        for (const auto& bytes : copies) {
            if (GdkPixbuf* pixbuf = pixbuf_from_png(bytes))
                icons = g_list_append(icons, pixbuf);
        }
        gtk_window_set_default_icon_list(icons);
        g_list_free_full(icons, g_object_unref);
    });
}

}  // namespace qw::platform
