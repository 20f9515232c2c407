// Push-to-talk: while the chosen key is held (engine ready, no meeting) the dictation recorder
// records; on release a long enough recording goes to the worker. Another key pressed meanwhile
// is a shortcut of the user: the recording is thrown away and the key is ignored until released.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>

#include "core/app_state.h"
#include "platform/key_state.h"

namespace qw {

struct PushToTalkKey {
    std::string_view key_id;     // the "taste" of the settings
    std::string_view menu_label;
    std::string_view key_cap;
    std::uint64_t virtual_key;   // Windows virtual-key code; the platform layer maps it
    std::string_view hold_text;
};

// Order = order of the tray submenu and the panel's list; the first row is the default.
inline constexpr std::array<PushToTalkKey, 4> PUSH_TO_TALK_KEYS = {{
    {"control_rechts", "Strg rechts", "Strg", 0xA3, "Strg rechts halten"},
    {"control_links", "Strg links", "Strg", 0xA2, "Strg links halten"},
    {"shift_rechts", "⇧ Umschalt rechts", "⇧", 0xA1, "⇧ rechts halten"},
    {"alt_rechts", "Alt Gr (Alt rechts)", "AltGr", 0xA5, "Alt Gr halten"},
}};

// Modifier and lock keys that never make a chord: Shift, Ctrl, Alt (either side), the Windows
// keys, Caps Lock, Num Lock, Scroll Lock, and the packet key.
inline constexpr std::array<std::uint32_t, 15> CHORD_EXEMPT_KEYS = {
    16, 17, 18, 160, 161, 162, 163, 164, 165, 91, 92, 20, 144, 145, 231};

inline constexpr std::chrono::milliseconds HOTKEY_POLL_INTERVAL{15};
inline constexpr std::size_t MIN_PUSH_TO_TALK_SAMPLES = 6'400;  // 0.4 s; shorter is a tap
inline constexpr std::int64_t MAX_RECORDING_SECONDS = 300;      // from 301 whole seconds on
inline constexpr std::chrono::seconds MICROPHONE_IDLE_CLOSE{30};

// The row whose key_id equals the id byte for byte; the first row for any other id.
[[nodiscard]] PushToTalkKey find_push_to_talk_key(std::string_view key_id);

// Makes the key the push-to-talk key (saved in the settings); an unknown or current id changes
// nothing. Runs on the caller's thread.
void set_push_to_talk_key(std::string_view key_id);
void set_push_to_talk_key(AppState& state, std::string_view key_id);

// The shell's tray submenu "Sprech-Taste": called with the new key id after every change so the
// check marks follow. Until the shell installs it nothing is called.
using KeyMenuCheckUpdater = std::function<void(std::string_view checked_key_id)>;
void set_key_menu_check_updater(KeyMenuCheckUpdater updater);

// What the poll loop takes from outside; tests replace the clock to cross the long limits
// (300 s, 30 s) without waiting for them.
struct HotkeyPollOptions {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::string_view cue)> play_cue;  // empty: the application's cues
    platform::KeyReaderOptions key_reader;                // benchmarks compare the ways of reading
};

// Thread body: polls the key of the published AppState every 15 ms, for the life of the process.
[[noreturn]] void hotkey_poll_thread();

// The same loop on a given state, until stop is requested.
void run_hotkey_poll(AppState& state, const HotkeyPollOptions& options, std::stop_token stop);

}  // namespace qw
