/*
 * Builds the desktop application once at start. It sets the window icons, creates the core state
 * and the panel and pill windows, builds the tray icon with its menu, starts the background
 * threads and the engine, and finally shows the panel. The panel and pill windows share
 * common_window's frameless, hidden, always-on-top settings. build_tray reads the key choice under
 * the settings lock and stores the key and autostart menu item ids in the state, each under its
 * own lock, before the tray is made. An error from a window or the tray returns early, so no
 * thread has started by then.
 */
#include "shell/setup.h"

#include <array>
#include <thread>

#include "core/app_setup_headless.h"
#include "core/capture/push_to_talk.h"
#include "core/data/settings.h"
#include "core/meeting/meeting.h"
#include "core/product.h"
#include "core/speech/engine_supervisor.h"
#include "platform/page_windows.h"
#include "platform/session_end.h"
#include "platform/tray.h"
#include "shell/bridge.h"
#include "shell/embedded_assets.h"
#include "shell/page_command.h"
#include "shell/panel.h"
#include "shell/status_ticker.h"
#include "shell/tray_menu.h"

namespace qw {

namespace {

// Both overlay-like windows: frameless, transparent, on top, hidden, never focused at creation.
platform::WindowOptions common_window(std::string_view label, std::string_view page, double width, double height)
{
    // Starts from the page's default options, then overrides them; visible is false, so each
    // window appears only when shown explicitly later.
    platform::WindowOptions options = page_window_options(label, page, width, height);
    options.resizable = false;
    options.visible = false;
    options.transparent = true;
    options.decorations = false;
    options.always_on_top = true;
    options.focused = false;
    options.skip_taskbar = true;
    return options;
}

std::expected<void, std::string> build_tray(AppState& state)
{
    // Copied under the settings lock so that the lock is not held while the menu is built.
    std::string taste;
    {
        std::lock_guard lock(state.settings_mutex);
        taste = state.settings.taste;
    }
    // Each key's id is paired with its menu item id, KEY_ITEM_PREFIX followed by the id, and
    // stored in the state before the check updater is registered below.
    std::vector<std::pair<std::string, std::string>> key_items;
    for (const PushToTalkKey& key : PUSH_TO_TALK_KEYS)
        key_items.emplace_back(std::string(key.key_id), std::string(KEY_ITEM_PREFIX) + std::string(key.key_id));
    {
        std::lock_guard lock(state.key_menu_items_mutex);
        state.key_menu_items = key_items;
    }
    // Read once here; the menu's autostart entry is built from this value.
    const bool autostart = autostart_enabled();
    {
        std::lock_guard lock(state.autostart_menu_item_mutex);
        state.autostart_menu_item = std::string(AUTOSTART_ITEM);
    }
    set_key_menu_check_updater(update_key_menu_checks);

    platform::TrayIconOptions tray;
    tray.id = std::string(TRAY_ICON_ID);
    const auto idle = tray_icon_idle();
    tray.png.assign(idle.begin(), idle.end());
    tray.tooltip = std::string(PRODUCT_NAME);
    tray.menu = tray_menu_entries(taste, autostart);
    tray.on_event = on_tray_icon_event;
    tray.on_menu = on_tray_menu_event;
    return platform::create_tray_icon(std::move(tray));
}

}  // namespace

void configure_window_shell()
{
    platform::set_page_assets(find_page_asset);
    platform::set_page_command_handler(dispatch_ui_command);
}

std::expected<void, std::string> setup_app(bool autostart_flag)
{
    std::array<std::span<const std::uint8_t>, 6> icons{artwork("icon-16.png"), artwork("icon-24.png"),
                                                       artwork("icon-32.png"), artwork("icon-48.png"),
                                                       artwork("icon-64.png"), find_page_asset("/icon.png")->bytes};
    platform::set_default_window_icon(icons);

    AppState& state = create_app_state();
    platform::call_before_session_end(save_meeting_before_exit);

    if (auto panel = platform::create_page_window(common_window(PANEL_WINDOW, "panel.html", PANEL_WIDTH, 600)); !panel)
        return std::unexpected(panel.error());
    (void)platform::set_window_event_handler(PANEL_WINDOW, on_panel_window_event);

    auto pill_options = common_window(PILL_WINDOW, "pill.html", PILL_WIDTH, PILL_HEIGHT);
    pill_options.overlay = true;  // never activated, no taskbar entry, not in the task switcher
    if (auto pill = platform::create_page_window(pill_options); !pill)
        return std::unexpected(pill.error());
    (void)platform::set_ignore_mouse(PILL_WINDOW);

    if (auto tray = build_tray(state); !tray)
        return std::unexpected(tray.error());

    // The threads start only after both windows and the tray exist; the ticker thread is detached
    // and runs for the life of the process.
    start_dictation_worker(state);
    start_hotkey_poller(state);
    std::thread(status_ticker_thread).detach();
    start_engine_thread();
    // When started with the autostart flag, the panel stays hidden.
    if (!autostart_flag)
        show_panel();
    return {};
}

}  // namespace qw
