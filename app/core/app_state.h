// The one application record, reachable from every thread through app_state().
// Every field has its own lock (or is atomic); take one at a time and release it before the next.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/capture/capture_state.h"
#include "core/data/settings.h"
#include "core/dictation/recording_job.h"
#include "core/meeting/meeting_state.h"
#include "core/speech/engine_status.h"

namespace qw {

class MicrophoneStopSender;  // defined by the recorder module

// A change of the silent-microphone warning as the status ticker decided it, with what it
// decided on, on its clock.
struct SilenceChange {
    bool warned = false;  // the warning came; false: it was taken back
    std::chrono::steady_clock::time_point at;
    // The recording's tick before this one; none when this was its first.
    std::optional<std::chrono::steady_clock::time_point> previous_tick;
    std::chrono::steady_clock::time_point recording_start;
    // The microphone's sound as the tick read it: its first samples and its stream's opening.
    std::optional<std::chrono::steady_clock::time_point> first_samples;
    std::chrono::steady_clock::time_point stream_opened;
    // The levels read at the recording's ticks, this one's last; the ticker stops noting them
    // after the first that reaches the silence threshold.
    std::vector<float> levels;
};

// One recording source: its capture state (shared with the stream callbacks) and the stop
// channel of the microphone thread that holds its open stream.
struct Recorder {
    std::shared_ptr<SharedCapture> capture = std::make_shared<SharedCapture>();
    std::mutex stop_sender_mutex;
    std::shared_ptr<MicrophoneStopSender> stop_sender;  // guarded by stop_sender_mutex
};

struct AppState {
    Recorder dictation_recorder;
    Recorder meeting_recorder;

    std::mutex settings_mutex;
    Cfg settings;  // guarded by settings_mutex; save_settings is called with it held

    std::mutex api_key_mutex;
    std::string api_key;  // guarded by api_key_mutex; empty = none

    std::mutex engine_status_mutex;
    EngineStatus engine_status;  // guarded by engine_status_mutex

    std::mutex meeting_state_mutex;
    MeetingState meeting_state = MeetingState::Aus;  // guarded by meeting_state_mutex

    std::shared_ptr<JobChannel> job_sender;  // set once by setup before any thread starts

    // Lock order: pending_meeting_mutex, then the meeting recorder's capture lock (taking the
    // recording and publishing it here is one step, so the exit never misses a stopped meeting).
    std::mutex pending_meeting_mutex;
    // guarded by pending_meeting_mutex: the stopped meeting whose files the worker has not
    // finished; the application's exit writes its audio
    std::shared_ptr<MeetingRecording> pending_meeting;

    std::mutex last_panel_json_mutex;
    std::string last_panel_json;  // guarded by last_panel_json_mutex; emptied to force a push

    std::mutex peak_level_mutex;
    float peak_level = 0.0f;  // guarded by peak_level_mutex

    // What the desktop shell keeps here; the core never reads it.
    std::mutex panel_height_mutex;
    double panel_height = 600.0;  // guarded by panel_height_mutex; logical pixels, 200..900

    std::mutex panel_hidden_at_mutex;
    // guarded by panel_hidden_at_mutex; starts 5 s in the past so the first tray click shows the panel
    std::chrono::steady_clock::time_point panel_hidden_at = std::chrono::steady_clock::now() - std::chrono::seconds(5);

    std::mutex tray_click_position_mutex;
    std::optional<std::pair<double, double>> tray_click_position;  // guarded by it; physical pixels

    std::mutex key_menu_items_mutex;
    // guarded by key_menu_items_mutex: (key id, id of its check item in the tray submenu)
    std::vector<std::pair<std::string, std::string>> key_menu_items;

    std::mutex autostart_menu_item_mutex;
    std::optional<std::string> autostart_menu_item;  // guarded by autostart_menu_item_mutex

    std::mutex last_silence_change_mutex;
    std::optional<SilenceChange> last_silence_change;  // guarded by last_silence_change_mutex

    std::atomic<std::uint32_t> tick_count{0};

    std::atomic<bool> busy{false};
    std::atomic<bool> key_down{false};
    std::atomic<bool> suppress_until_release{false};
    std::atomic<bool> microphone_error{false};
    std::atomic<bool> panel_ready{false};
    std::atomic<bool> silence_warning{false};
    std::atomic<bool> pill_visible{false};
    std::atomic<bool> tray_active{false};
};

// The process-wide handle: set once, never freed. Null until publish_app_state.
AppState* app_state();
// Publishes the record; only the first call has an effect. Returns the published record.
AppState& publish_app_state(std::unique_ptr<AppState> state);

// Empties last_panel_json so the next panel refresh pushes a fresh state.
void invalidate_panel(AppState& state);

}  // namespace qw
