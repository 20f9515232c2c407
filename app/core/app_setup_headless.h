// Starting the application's core: the one AppState, the dictation worker, the push-to-talk
// poller and the speech engine. The desktop shell's setup builds its windows between these
// steps; tests and benchmarks start the same core without windows (start_headless_app).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/capture/push_to_talk.h"
#include "core/dictation/worker_services.h"

namespace qw {

// Creates the job channel, loads the settings (key id already corrected) and the API key,
// creates the two recorders, and publishes the record. Once per process.
AppState& create_app_state();

// The dictation worker thread (detached, for the life of the process) on the record's channel;
// unset services: the real steps.
void start_dictation_worker(AppState& state, std::optional<WorkerServices> services = std::nullopt);

// The push-to-talk poll thread (detached); stop_headless_app can end it.
void start_hotkey_poller(AppState& state, HotkeyPollOptions options = {});

struct HeadlessOptions {
    HotkeyPollOptions hotkey;  // the poller's clock and cue player
    bool start_engine = true;  // false: the caller starts (or fakes) the engine itself
    std::optional<WorkerServices> worker_services;  // unset: the real steps (benchmarks wrap them)
};

// The core without windows: create_app_state, a UI thread for the clipboard, the worker, the
// poller and the engine thread. Returns the published record, or the reason the display cannot
// be used. Call at most once per process, from any thread.
[[nodiscard]] std::expected<AppState*, std::string> start_headless_app(HeadlessOptions options = {});

// Ends what talks to the display and the sound server, so a test can take both down: stops the
// key poller (waiting up to 2 s for it), closes both microphones and ends the UI loop. The
// worker keeps waiting for jobs; AppState stays published. Nothing is restarted afterwards.
void stop_headless_app();

}  // namespace qw
