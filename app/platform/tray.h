// The icon in the desktop's notification area with its menu. A left click is reported with its
// position; a right click opens the menu. The icon comes back by itself when the area's host
// restarts or appears only after the application.
//
// Threads: every function may be called from any thread; the work runs on the UI thread, and
// the handlers are called there.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qw::platform {

struct MenuEntry {
    enum class Kind { Item, CheckItem, Separator, Submenu };
    Kind kind = Kind::Item;
    std::string id;  // reported when the entry is clicked (items and check items)
    std::string label;
    bool enabled = true;
    bool checked = false;            // check items
    std::vector<MenuEntry> entries;  // submenus
};

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle, Other };
    enum class ButtonState { Up, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    ButtonState state = ButtonState::Up;
    double x = 0;  // physical screen pixels
    double y = 0;
};

struct TrayIconOptions {
    std::string id;
    std::vector<std::uint8_t> png;  // the image
    std::string tooltip;
    std::vector<MenuEntry> menu;
    std::function<void(const TrayIconEvent&)> on_event;
    // Called with the entry's id. A check item does not change its mark by itself: the handler
    // sets it (set_menu_item_checked), so the mark always shows what the application decided.
    std::function<void(std::string_view id)> on_menu;
};

// Builds the icon and its menu. An error when the image cannot be read or the id is taken.
[[nodiscard]] std::expected<void, std::string> create_tray_icon(TrayIconOptions options);

// Replaces the icon's image; false when there is no such icon or the image cannot be read.
bool set_tray_icon_image(std::string_view id, std::span<const std::uint8_t> png);

// Sets a check item's mark; false when no check item has the id.
bool set_menu_item_checked(std::string_view item_id, bool checked);
[[nodiscard]] std::optional<bool> is_menu_item_checked(std::string_view item_id);

// Whether the icon sits in a notification area right now (false while no host runs).
[[nodiscard]] bool tray_icon_embedded(std::string_view id);

}  // namespace qw::platform
