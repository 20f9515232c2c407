// The application's clock for what follows the recording state: the pill (shown while a
// dictation records, with its level meter and the silent-microphone warning), the panel hidden
// while dictating, the tray image, and the periodic panel refresh.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/capture/recorder.h"
#include "platform/page_windows.h"

namespace qw {

inline constexpr std::chrono::milliseconds TICK_PAUSE{60};
inline constexpr std::uint32_t PANEL_REFRESH_TICKS = 5;
inline constexpr std::chrono::milliseconds SILENCE_GRACE{1200};
// How long a stream just opened may take to deliver its first samples before its silence
// counts; the same time the recorder gives a microphone to open. Late starts of a few seconds
// happen on busy machines and with headsets switching their profile.
inline constexpr std::chrono::milliseconds FIRST_SAMPLES_PATIENCE = MICROPHONE_OPEN_TIMEOUT;
inline constexpr float SILENCE_PEAK = 0.01f;
inline constexpr double PILL_WIDTH = 480.0;
inline constexpr double PILL_HEIGHT = 130.0;
inline constexpr double PILL_MARGIN = 12.0;
inline constexpr std::string_view TRAY_ICON_ID = "quenlo";
inline constexpr std::string_view LISTENING_TEXT = "Hört zu\u00a0…";
inline constexpr std::string_view NO_SOUND_TEXT = "Kein Ton – Mikrofon prüfen";

struct PillPosition {
    int x = 0;
    int y = 0;
    bool operator==(const PillPosition&) const = default;
};

// Centred in the work area, its bottom 12 logical pixels above the work area's bottom.
[[nodiscard]] PillPosition pill_position(const platform::Monitor& monitor);

// "window.quenlo&&window.quenlo.pegel(0.500)": the level with exactly three decimals.
[[nodiscard]] std::string level_script(float level);
// "window.quenlo.text(\"…\")"
[[nodiscard]] std::string status_line_script(std::string_view text);

// Whether a recording's silence may be judged now: the grace has passed since the microphone's
// first samples. While none have arrived, the grace counts from the recording's start, and a
// stream opened less than its patience ago is not judged at all.
[[nodiscard]] bool silence_judged(std::chrono::steady_clock::time_point now,
                                  std::chrono::steady_clock::time_point recording_start, const SoundArrival& arrival);

// What the ticker carries from one tick to the next.
struct TickerMemory {
    // The pill visibility last handed to the UI thread; none before the first hand-over.
    std::optional<bool> pill_asked;
    // The running recording (by its start): the instant of its last tick and the levels read at
    // its ticks until one reached the silence threshold; what a SilenceChange reports.
    std::optional<std::chrono::steady_clock::time_point> recording_start;
    std::optional<std::chrono::steady_clock::time_point> last_tick;
    std::vector<float> levels;
};

// One tick's work (everything but the pause) on the record.
void status_tick(AppState& state, TickerMemory& memory);

// Thread body: a tick, then 60 ms of sleep, for the life of the process.
[[noreturn]] void status_ticker_thread();

// Shows the pill without taking the focus, or hides it once its page has drawn the listening
// text (the picture the next pill begins with); nothing when nothing changes. UI thread.
void set_pill_visible(bool show);

}  // namespace qw
