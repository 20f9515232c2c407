// The tray icon's clicks (toggling the panel), its menu's actions, autostart and restart.
// The handlers run on the UI thread; every menu action is posted back to it by a relay thread,
// so it runs after the menu event itself has been handled.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray.h"

namespace qw {

// A click on the icon within this time after the panel hid itself does not show it again.
inline constexpr std::chrono::milliseconds PANEL_REOPEN_GUARD{350};
inline constexpr std::chrono::seconds RESTART_DELAY{2};
inline constexpr std::string_view KEY_ITEM_PREFIX = "taste:";
inline constexpr std::string_view AUTOSTART_ITEM = "autostart";

// The 13 entries of the tray menu, the key submenu's check mark on `taste`.
[[nodiscard]] std::vector<platform::MenuEntry> tray_menu_entries(std::string_view taste, bool autostart);

void on_tray_icon_event(const platform::TrayIconEvent& event);
void on_tray_menu_event(std::string_view id);
void menu_action_relay_thread(std::string id);
void handle_tray_menu(std::string_view id);

// Adds or removes the autostart entry, then shows on the check item what is really there.
void set_autostart();

// Starts a new instance after RESTART_DELAY and ends this one.
void restart_app();

// Creates the meeting folder when it is missing (failures ignored) and opens it.
void open_meeting_folder();

// Moves the key submenu's check mark to the key (posted to the UI thread).
void update_key_menu_checks(std::string_view key_id);

}  // namespace qw
