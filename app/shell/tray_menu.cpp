/*
 * Builds the tray menu's entries and turns tray events into actions. A left-button release on the
 * icon stores its position in the app state and then toggles the panel. A menu event starts a
 * detached relay thread, which posts handle_tray_menu back to the UI thread. The autostart and key
 * check marks are updated through the menu item ids that the app state holds under their mutexes.
 */
#include "shell/tray_menu.h"

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/app_state.h"
#include "core/capture/push_to_talk.h"
#include "core/data/log.h"
#include "core/data/settings.h"
#include "core/meeting/meeting.h"
#include "core/product.h"
#include "core/thread_names.h"
#include "platform/autostart.h"
#include "platform/process.h"
#include "platform/restart.h"
#include "platform/single_instance.h"
#include "platform/thread_name.h"
#include "platform/ui_thread.h"
#include "shell/aux_windows.h"
#include "shell/bridge.h"
#include "shell/panel.h"

namespace qw {

namespace {

platform::MenuEntry item(std::string id, std::string label, bool enabled = true)
{
    return {platform::MenuEntry::Kind::Item, std::move(id), std::move(label), enabled, false, {}};
}

platform::MenuEntry separator()
{
    return {platform::MenuEntry::Kind::Separator, {}, {}, true, false, {}};
}

}  // namespace

void open_meeting_folder()
{
    const std::filesystem::path folder = meeting_folder();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    open_path(folder);
}

std::vector<platform::MenuEntry> tray_menu_entries(std::string_view taste, bool autostart)
{
    // Each key becomes a check item whose id is KEY_ITEM_PREFIX plus its key_id. Only an item
    // whose key_id equals `taste` is checked, so an unknown `taste` leaves none checked.
    platform::MenuEntry keys{platform::MenuEntry::Kind::Submenu, {}, "Sprech-Taste", true, false, {}};
    for (const PushToTalkKey& key : PUSH_TO_TALK_KEYS) {
        keys.entries.push_back({platform::MenuEntry::Kind::CheckItem, std::string(KEY_ITEM_PREFIX) + std::string(key.key_id),
                                std::string(key.menu_label), true, key.key_id == taste, {}});
    }
    const std::string product(PRODUCT_NAME);
    return {
        item("ueber", "Über " + product + "\u00a0…"),
        separator(),
        std::move(keys),
        separator(),
        item("apikey", "Claude-API-Key für Profi-Korrektur\u00a0…"),
        {platform::MenuEntry::Kind::CheckItem, std::string(AUTOSTART_ITEM), "Beim Anmelden starten", true, autostart, {}},
        item("mikrofon", "Mikrofon-Einstellungen öffnen\u00a0…"),
        item("ordner", "Meeting-Ordner öffnen"),
        item("protokoll", "Protokoll anzeigen"),
        item("neustart", product + " neu starten"),
        separator(),
        item("copyright", std::string(COPYRIGHT_LINE), false),
        item("beenden", product + " beenden"),
    };
}

void on_tray_icon_event(const platform::TrayIconEvent& event)
{
    using Event = platform::TrayIconEvent;
    // Only the release of the left button acts, so one click toggles the panel once and not on
    // both press and release.
    if (event.kind != Event::Kind::Click || event.button != Event::Button::Left || event.state != Event::ButtonState::Up)
        return;
    AppState* state = app_state();
    if (state == nullptr)
        return;
    {
        // The position is stored before the visibility check, so it is recorded even when this
        // click hides the panel.
        std::lock_guard lock(state->tray_click_position_mutex);
        state->tray_click_position = std::pair{event.x, event.y};
    }
    if (is_panel_visible()) {
        hide_panel();
        return;
    }
    std::chrono::steady_clock::time_point hidden_at;
    {
        std::lock_guard lock(state->panel_hidden_at_mutex);
        hidden_at = state->panel_hidden_at;
    }
    // For example, a click 200 ms after the panel hid is under the 350 ms guard and does nothing,
    // while a click after 400 ms shows the panel.
    if (std::chrono::steady_clock::now() - hidden_at > PANEL_REOPEN_GUARD)
        show_panel();
}

void on_tray_menu_event(std::string_view id)
{
    // The id is copied into a std::string, because the string_view may not outlive the event the
    // relay thread outlasts.
    std::thread(menu_action_relay_thread, std::string(id)).detach();
}

void menu_action_relay_thread(std::string id)
{
    platform::name_this_thread(MENU_ACTION_RELAY_THREAD_NAME);
    (void)platform::post_to_ui_thread([id = std::move(id)] { handle_tray_menu(id); });
}

void handle_tray_menu(std::string_view id)
{
    // An id that matches no branch is ignored.
    if (id == "ueber") {
        open_aux_window(ABOUT_WINDOW, "ueber.html", 380, 470);
    } else if (id == "apikey") {
        open_aux_window(APIKEY_WINDOW, "apikey.html", 400, 500);
    } else if (id == AUTOSTART_ITEM) {
        set_autostart();
    } else if (id == "mikrofon") {
        open_microphone_settings();
    } else if (id == "ordner") {
        open_meeting_folder();
    } else if (id == "protokoll") {
        log_line("Protokoll geöffnet.");
        open_path(log_path());
    } else if (id == "neustart") {
        restart_app();
    } else if (id == "beenden") {
        log_line("Beendet.");
        app_exit(0);
    } else if (id.starts_with(KEY_ITEM_PREFIX)) {
        // An id such as "taste:" followed by a key id passes only the part after the prefix.
        set_push_to_talk_key(id.substr(KEY_ITEM_PREFIX.size()));
    }
}

void set_autostart()
{
    if (autostart_enabled()) {
        // A failure is only logged, and the check mark is still refreshed below from the entry's
        // real state.
        if (auto removed = platform::remove_autostart_entry(); !removed)
            log_line("Autostart nicht entfernt: " + removed.error());
    } else {
        // If the executable path cannot be read, an empty path is passed.
        const std::filesystem::path program = platform::own_executable_path().value_or(std::filesystem::path());
        if (auto written = platform::write_autostart_entry(program); !written)
            log_line("Autostart nicht eingerichtet: " + written.error());
    }
    AppState* state = app_state();
    if (state == nullptr)
        return;
    const bool enabled = autostart_enabled();  // reads the entry: not under the lock
    std::optional<std::string> item;
    {
        std::lock_guard lock(state->autostart_menu_item_mutex);
        // Only the item id is copied under the lock, so set_menu_item_checked runs without holding
        // it.
        item = state->autostart_menu_item;
    }
    if (item)
        (void)platform::set_menu_item_checked(*item, enabled);
}

void restart_app()
{
    log_line("Neustart.");
    // Before the new instance is on its way: it must not hand itself over to this one, which
    // ends, nor find it still writing.
    platform::stop_taking_later_starts();
    // The meeting is saved before the delayed start is scheduled and the process exits.
    save_meeting_before_exit();
    // If the program's own path is unknown, no new instance is scheduled, but this one still
    // exits.
    if (auto program = platform::own_executable_path())
        (void)platform::start_program_later(*program, RESTART_DELAY);
    app_exit(0);
}

void update_key_menu_checks(std::string_view key_id)
{
    (void)platform::post_to_ui_thread([key = std::string(key_id)] {
        AppState* state = app_state();
        if (state == nullptr)
            return;
        std::vector<std::pair<std::string, std::string>> items;
        {
            std::lock_guard lock(state->key_menu_items_mutex);
            // The pairs hold a key id and its menu item id. The list is copied under the lock,
            // then the matching item is checked and every other one is unchecked.
            items = state->key_menu_items;
        }
        for (const auto& [id, item_id] : items)
            (void)platform::set_menu_item_checked(item_id, id == key);
    });
}

}  // namespace qw
