// The application's core without any window: the one AppState, the dictation worker, the
// push-to-talk poller, the UI thread for the clipboard, and the speech engine. Tests and
// benchmarks use it now; the desktop shell's setup does the same around its windows.
// Call at most once per process, from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/push_to_talk.h"
#include "core/worker_services.h"

namespace qw {

struct HeadlessOptions {
    HotkeyPollOptions hotkey;  // the poller's clock and cue player
    bool start_engine = true;  // false: the caller starts (or fakes) the engine itself
    std::optional<WorkerServices> worker_services;  // unset: the real steps (benchmarks wrap them)
};

// Loads the settings and the API key, creates and publishes AppState with a new job channel,
// starts the UI thread (the clipboard needs it), then the worker and the key poller (detached,
// for the life of the process) and the engine thread. Returns the published record, or the
// reason the display cannot be used.
[[nodiscard]] std::expected<AppState*, std::string> start_headless_app(HeadlessOptions options = {});

// Ends what talks to the display and the sound server, so a test can take both down: stops the
// key poller (waiting up to 2 s for it), closes both microphones and ends the UI loop. The
// worker keeps waiting for jobs; AppState stays published. Nothing is restarted afterwards.
void stop_headless_app();

}  // namespace qw
