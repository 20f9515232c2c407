// The notification-area icon through GtkStatusIcon (the XEmbed system tray): it reports left
// clicks with their position, which the indicator protocols cannot, and re-embeds itself when
// a tray host appears or restarts.
#include "platform/tray.h"

#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>

#include "platform/linux/desktop/pending_answer.h"
#include "platform/linux/pages/png_image.h"
#include "platform/ui_thread.h"

// GtkStatusIcon is deprecated; the warnings stay off until the matching end at the bottom of the
// file.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace qw::platform {

namespace {

// One per icon id, owned by icons through a unique_ptr, so its heap address, which is passed as
// signal user data, stays fixed for as long as it is in the map.
struct TrayIcon {
    GtkStatusIcon* icon = nullptr;
    std::string name;  // the class of the icon's window
    // Sunk into a full reference after building, so the tray holds the menu itself.
    GtkWidget* menu = nullptr;
    std::function<void(const TrayIconEvent&)> on_event;
    std::function<void(std::string_view)> on_menu;
};

// owner is the user data its activate handler was connected with; blocking that handler needs the
// same pointer.
struct MenuItemRecord {
    GtkWidget* item = nullptr;
    bool check = false;
    TrayIcon* owner = nullptr;
};

// Touched on the UI thread only.
std::map<std::string, std::unique_ptr<TrayIcon>, std::less<>> icons;
// Keyed by item id across all icons, so an id must be unique over every tray; build_menu refuses
// duplicates.
std::map<std::string, MenuItemRecord, std::less<>> menu_items;

// The icon's id becomes the class of its window, which tools and tests look for. It is written
// on the X window itself: the toolkit's own call for it makes the (already realized) window anew,
// and the toolkit then counts the first window's pending size request against the new one and
// complains on standard error when the tray maps it.
void name_icon_window(const TrayIcon& tray)
{
    // Id 0 means the icon has no window yet; the error trap swallows X errors if the window
    // vanished meanwhile.
    const guint32 id = gtk_status_icon_get_x11_window_id(tray.icon);
    GdkDisplay* display = gdk_display_get_default();
    if (id == 0 || display == nullptr)
        return;
    // Copied because XClassHint takes non-const char pointers.
    std::string name = tray.name;
    XClassHint hint{name.data(), name.data()};
    gdk_x11_display_error_trap_push(display);
    XSetClassHint(GDK_DISPLAY_XDISPLAY(display), id, &hint);
    gdk_x11_display_error_trap_pop_ignored(display);
}

// A tray host that wants another visual makes the toolkit build the icon's window anew; it is
// named again when it is embedded.
void on_embedded_changed(GtkStatusIcon*, GParamSpec*, gpointer data)
{
    name_icon_window(*static_cast<TrayIcon*>(data));
}

// X numbers the left, middle and right buttons 1, 2 and 3.
TrayIconEvent::Button button_of(guint number)
{
    switch (number) {
    case 1: return TrayIconEvent::Button::Left;
    case 2: return TrayIconEvent::Button::Middle;
    case 3: return TrayIconEvent::Button::Right;
    default: return TrayIconEvent::Button::Other;
    }
}

// The scale of monitor 0 applies to every position: with scale 2 a root x of 100.5 becomes 201.
void report(TrayIcon& tray, GtkStatusIcon* icon, TrayIconEvent event, double root_x, double root_y)
{
    // Root coordinates are logical; the application works in physical pixels.
    const int scale = gdk_screen_get_monitor_scale_factor(gtk_status_icon_get_screen(icon), 0);
    event.x = root_x * scale;
    event.y = root_y * scale;
    if (tray.on_event)
        tray.on_event(event);
}

gboolean on_button_press(GtkStatusIcon* icon, GdkEventButton* press, gpointer data)
{
    auto& tray = *static_cast<TrayIcon*>(data);
    TrayIconEvent event;
    // GDK sends a double-press event after the second plain press, so a double click reports Click
    // Down, Click Up, Click Down, then DoubleClick Down; triple presses are not reported.
    event.kind = press->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::DoubleClick : TrayIconEvent::Kind::Click;
    event.button = button_of(press->button);
    event.state = TrayIconEvent::ButtonState::Down;
    if (press->type == GDK_BUTTON_PRESS || press->type == GDK_2BUTTON_PRESS)
        report(tray, icon, event, press->x_root, press->y_root);
    // Only the right button opens the menu; the icon never opens it on a left click.
    if (press->type == GDK_BUTTON_PRESS && press->button == 3 && tray.menu != nullptr) {
        gtk_menu_popup(GTK_MENU(tray.menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, press->button,
                       press->time);
    }
    // TRUE stops GTK's own handling of the press.
    return TRUE;
}

gboolean on_button_release(GtkStatusIcon* icon, GdkEventButton* release, gpointer data)
{
    auto& tray = *static_cast<TrayIcon*>(data);
    TrayIconEvent event;
    event.kind = TrayIconEvent::Kind::Click;
    event.button = button_of(release->button);
    event.state = TrayIconEvent::ButtonState::Up;
    // Every release is reported as a Click, even the one ending a double click.
    report(tray, icon, event, release->x_root, release->y_root);
    return TRUE;
}

void on_item_activate(GtkMenuItem* item, gpointer data)
{
    // The id is a copy stored on the item and freed with it.
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qw-id"));
    if (id == nullptr)
        return;
    auto found = menu_items.find(std::string_view(id));
    if (found == menu_items.end())
        return;
    if (found->second.check) {
        // GTK has just flipped the mark; put it back, the handler decides.
        g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(on_item_activate), data);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item),
                                       !gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
        g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(on_item_activate), data);
    }
    auto* tray = static_cast<TrayIcon*>(data);
    if (tray->on_menu)
        tray->on_menu(id);
}

// Builds submenus recursively; on a failure the menu built so far is destroyed and the error
// passed up.
std::expected<GtkWidget*, std::string> build_menu(const std::vector<MenuEntry>& entries, TrayIcon& tray)
{
    GtkWidget* menu = gtk_menu_new();
    for (const MenuEntry& entry : entries) {
        GtkWidget* item = nullptr;
        switch (entry.kind) {
        case MenuEntry::Kind::Separator:
            item = gtk_separator_menu_item_new();
            break;
        case MenuEntry::Kind::Submenu: {
            auto submenu = build_menu(entry.entries, tray);
            if (!submenu) {
                gtk_widget_destroy(menu);
                return submenu;
            }
            item = gtk_menu_item_new_with_label(entry.label.c_str());
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), *submenu);
            break;
        }
        case MenuEntry::Kind::Item:
        case MenuEntry::Kind::CheckItem: {
            const bool check = entry.kind == MenuEntry::Kind::CheckItem;
            // Checked against the ids of all trays, not just this menu.
            if (menu_items.contains(entry.id)) {
                gtk_widget_destroy(menu);
                return std::unexpected("Menüeintrag „" + entry.id + "“ gibt es schon");
            }
            item = check ? gtk_check_menu_item_new_with_label(entry.label.c_str())
                         : gtk_menu_item_new_with_label(entry.label.c_str());
            if (check)
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
            g_object_set_data_full(G_OBJECT(item), "qw-id", g_strdup(entry.id.c_str()), g_free);
            // &tray is the heap TrayIcon, which keeps its address after the unique_ptr is moved
            // into icons.
            g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), &tray);
            menu_items[entry.id] = {item, check, &tray};
            break;
        }
        }
        // Applies to every kind, separators included.
        gtk_widget_set_sensitive(item, entry.enabled);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    return menu;
}

std::expected<void, std::string> create_on_ui_thread(TrayIconOptions options)
{
    // Ids must be unique; a second icon with the same id is refused.
    if (icons.contains(options.id))
        return std::unexpected("Symbol „" + options.id + "“ gibt es schon");
    // A new reference that is released on every path below.
    GdkPixbuf* image = pixbuf_from_png(options.png);
    if (image == nullptr)
        return std::unexpected(std::string("Symbolbild nicht lesbar"));

    auto tray = std::make_unique<TrayIcon>();
    tray->on_event = std::move(options.on_event);
    tray->on_menu = std::move(options.on_menu);
    auto menu = build_menu(options.menu, *tray);
    if (!menu) {
        g_object_unref(image);
        return std::unexpected(menu.error());
    }
    tray->menu = *menu;
    // Takes over the menu's floating reference, so the tray holds it.
    g_object_ref_sink(tray->menu);

    tray->icon = gtk_status_icon_new_from_pixbuf(image);
    g_object_unref(image);
    tray->name = options.id;
    // Named at once, and again each time the embedded state changes.
    name_icon_window(*tray);
    g_signal_connect(tray->icon, "notify::embedded", G_CALLBACK(on_embedded_changed), tray.get());
    gtk_status_icon_set_tooltip_text(tray->icon, options.tooltip.c_str());
    gtk_status_icon_set_title(tray->icon, options.tooltip.c_str());
    g_signal_connect(tray->icon, "button-press-event", G_CALLBACK(on_button_press), tray.get());
    g_signal_connect(tray->icon, "button-release-event", G_CALLBACK(on_button_release), tray.get());
    gtk_status_icon_set_visible(tray->icon, TRUE);
    // Only the unique_ptr moves; the TrayIcon stays at the address the signals were given.
    icons.emplace(options.id, std::move(tray));
    return {};
}

}  // namespace

std::expected<void, std::string> create_tray_icon(TrayIconOptions options)
{
    // Runs on the UI thread, the only thread that touches icons and menu_items; nullopt means no
    // UI thread ran the work.
    auto created = ask_ui_thread<std::expected<void, std::string>>(
        [options = std::move(options)]() mutable { return create_on_ui_thread(std::move(options)); });
    if (!created)
        return std::unexpected(std::string("Oberfläche läuft nicht"));
    return *created;
}

bool set_tray_icon_image(std::string_view id, std::span<const std::uint8_t> png)
{
    // Copied so the lambda owns bytes of its own.
    std::vector<std::uint8_t> bytes(png.begin(), png.end());
    return ask_ui_thread<bool>([id = std::string(id), bytes = std::move(bytes)] {
               auto found = icons.find(id);
               if (found == icons.end())
                   return false;
               GdkPixbuf* image = pixbuf_from_png(bytes);
               if (image == nullptr)
                   return false;
               gtk_status_icon_set_from_pixbuf(found->second->icon, image);
               g_object_unref(image);
               return true;
           })
        .value_or(false);
}

// The handler is blocked so a change from code never reaches on_menu; false for unknown or
// non-check items, or without a UI thread.
bool set_menu_item_checked(std::string_view item_id, bool checked)
{
    return ask_ui_thread<bool>([id = std::string(item_id), checked] {
               auto found = menu_items.find(id);
               if (found == menu_items.end() || !found->second.check)
                   return false;
               GtkWidget* item = found->second.item;
               g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(on_item_activate), found->second.owner);
               gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
               g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(on_item_activate), found->second.owner);
               return true;
           })
        .value_or(false);
}

// nullopt for an unknown or non-check item, and also when no UI thread ran the lambda.
std::optional<bool> is_menu_item_checked(std::string_view item_id)
{
    return ask_ui_thread<std::optional<bool>>([id = std::string(item_id)]() -> std::optional<bool> {
               auto found = menu_items.find(id);
               if (found == menu_items.end() || !found->second.check)
                   return std::nullopt;
               return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(found->second.item)) != FALSE;
           })
        .value_or(std::nullopt);
}

// False for an unknown id, for an icon that no tray host has embedded, or without a UI thread.
bool tray_icon_embedded(std::string_view id)
{
    return ask_ui_thread<bool>([id = std::string(id)] {
               auto found = icons.find(id);
               return found != icons.end() && gtk_status_icon_is_embedded(found->second->icon);
           })
        .value_or(false);
}

}  // namespace qw::platform

G_GNUC_END_IGNORE_DEPRECATIONS
