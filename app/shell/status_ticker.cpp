#include "shell/status_ticker.h"

#include <charconv>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/capture/recorder.h"
#include "core/thread_names.h"
#include "platform/thread_name.h"
#include "platform/tray.h"
#include "platform/ui_thread.h"
#include "shell/bridge.h"
#include "shell/embedded_assets.h"
#include "shell/panel.h"
#include "shell/pixels.h"

namespace qw {

namespace {

// Sets the listening text and waits until the page has drawn it: three frames, the first of
// which carries the text.
constexpr const char* PILL_HIDE_SCRIPT =
    "window.quenlo&&window.quenlo.text('Hört zu\u00a0…');"
    "await new Promise(function(fertig){var n=3,bild=function(){--n?requestAnimationFrame(bild):fertig();};"
    "requestAnimationFrame(bild);});";
constexpr std::chrono::milliseconds PILL_HIDE_PATIENCE{500};

void switch_tray_image(bool active)
{
    (void)platform::set_tray_icon_image(TRAY_ICON_ID, active ? tray_icon_active() : tray_icon_idle());
}

void show_status_line(std::string_view text)
{
    eval_in_window(PILL_WINDOW, status_line_script(text));
}

}  // namespace

PillPosition pill_position(const platform::Monitor& monitor)
{
    const double s = monitor.scale;
    return {monitor.x + monitor.width / 2 - to_pixels(PILL_WIDTH * s * 0.5),
            monitor.y + monitor.height - to_pixels(PILL_HEIGHT * s) - to_pixels(PILL_MARGIN * s)};
}

std::string level_script(float level)
{
    // to_chars, not printf: GTK switches the process to the user's locale, which may write a comma.
    char digits[32];
    const auto written = std::to_chars(digits, digits + sizeof digits, level, std::chars_format::fixed, 3);
    return "window.quenlo&&window.quenlo.pegel(" + std::string(digits, written.ptr) + ")";
}

std::string status_line_script(std::string_view text)
{
    return "window.quenlo.text(" + nlohmann::json(std::string(text)).dump(-1, ' ', false) + ")";
}

bool silence_judged(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point recording_start,
                    const SoundArrival& arrival)
{
    if (arrival.first_samples)
        return now - *arrival.first_samples > SILENCE_GRACE;
    return now - recording_start > SILENCE_GRACE && now - arrival.stream_opened > FIRST_SAMPLES_PATIENCE;
}

void status_tick(AppState& state, TickerMemory& memory)
{
    const std::uint32_t tick = state.tick_count.fetch_add(1) + 1;
    const bool recording = is_recording(state.dictation_recorder);
    // set_pill_visible does nothing when the pill already is as asked, and the UI thread runs
    // what it is given in order; so asking again for what was asked last, while the pill shows
    // it, would only wake the UI thread sixteen times a second for nothing.
    if (memory.pill_asked != recording || state.pill_visible.load() != recording) {
        if (platform::post_to_ui_thread([recording] { set_pill_visible(recording); }))
            memory.pill_asked = recording;
    }

    if (recording) {
        if (is_panel_visible())
            (void)platform::post_to_ui_thread([] { hide_panel(); });
        float level = 0.0f;
        {
            std::lock_guard lock(state.dictation_recorder.capture->mutex);
            level = state.dictation_recorder.capture->state.level;
        }
        eval_in_window(PILL_WINDOW, level_script(level));
        std::optional<SilenceChange> change;
        {
            std::lock_guard lock(state.peak_level_mutex);
            const auto now = std::chrono::steady_clock::now();
            const auto start = recording_start_instant(state.dictation_recorder);
            const SoundArrival arrival = sound_arrival(state.dictation_recorder);
            if (memory.recording_start != start) {
                memory.recording_start = start;
                memory.last_tick.reset();
                memory.levels.clear();
            }
            if (state.peak_level < SILENCE_PEAK)
                memory.levels.push_back(level);
            state.peak_level = std::max(state.peak_level, level);
            std::optional<bool> warned;
            if (silence_judged(now, start, arrival)) {
                const bool silent = state.peak_level < SILENCE_PEAK;
                if (state.silence_warning.exchange(silent) != silent)
                    warned = silent;
            } else if (state.silence_warning.exchange(false)) {
                warned = false;
            }
            if (warned) {
                show_status_line(*warned ? NO_SOUND_TEXT : LISTENING_TEXT);
                change = SilenceChange{*warned, now, memory.last_tick, start, arrival.first_samples,
                                       arrival.stream_opened, memory.levels};
            }
            memory.last_tick = now;
        }
        if (change) {
            std::lock_guard lock(state.last_silence_change_mutex);
            state.last_silence_change = std::move(change);
        }
        if (!state.tray_active.exchange(true))
            switch_tray_image(true);
    } else {
        memory.recording_start.reset();
        memory.levels.clear();
        {
            std::lock_guard lock(state.peak_level_mutex);
            state.peak_level = 0.0f;
        }
        state.silence_warning.store(false);
        bool meeting = false;
        {
            std::lock_guard lock(state.meeting_state_mutex);
            meeting = state.meeting_state == MeetingState::Laeuft;
        }
        if (state.tray_active.exchange(meeting) != meeting)
            switch_tray_image(meeting);
    }

    // A hidden panel gets no push, so the UI thread is not woken for one (showing the panel
    // pushes the current state itself).
    if (tick % PANEL_REFRESH_TICKS == 0 && panel_showing())
        (void)platform::post_to_ui_thread([] { push_panel_state(); });
}

void status_ticker_thread()
{
    platform::name_this_thread(STATUS_TICKER_THREAD_NAME);
    TickerMemory memory;
    for (;;) {
        std::this_thread::sleep_for(TICK_PAUSE);
        if (AppState* state = app_state())
            status_tick(*state, memory);
    }
}

void set_pill_visible(bool show)
{
    AppState* state = app_state();
    if (state == nullptr || state->pill_visible.load() == show)
        return;
    state->pill_visible.exchange(show);
    if (!get_window(PILL_WINDOW))
        return;
    if (!show) {
        // A window shown again first shows the last picture its page drew. So the page draws the
        // listening text before the pill goes, and the next pill never begins with the last
        // recording's warning. A page that does not answer does not keep the pill on screen.
        platform::eval_script_then(PILL_WINDOW, PILL_HIDE_SCRIPT, PILL_HIDE_PATIENCE, [] {
            AppState* now = app_state();
            if (now != nullptr && !now->pill_visible.load())
                (void)platform::hide_window(PILL_WINDOW);
        });
        return;
    }
    if (auto monitor = platform::monitor_of_window(PILL_WINDOW)) {
        const PillPosition position = pill_position(*monitor);
        (void)platform::set_window_position(PILL_WINDOW, position.x, position.y);
    }
    eval_in_window(PILL_WINDOW, "window.quenlo&&window.quenlo.text('Hört zu\u00a0…')");
    (void)platform::show_window_without_focus(PILL_WINDOW);
}

}  // namespace qw
