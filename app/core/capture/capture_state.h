// The state a Recorder shares with the microphone data callbacks. One mutex guards every field.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qw {

// An open of a stream that got no answer, on the steady clock: when its wait began, the deadline
// it waited to, and when it gave up.
struct UnansweredOpen {
    std::chrono::steady_clock::time_point waited_from;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::steady_clock::time_point gave_up;
};

struct CaptureState {
    std::vector<float> samples;  // mono, 16 kHz
    // Both instants start at the moment the recorder is made.
    std::chrono::steady_clock::time_point start_instant = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point stop_instant = start_instant;
    // When the running recording got its first samples from the microphone; none until then.
    // A stream just opened may take a while to deliver anything (a busy machine, a headset
    // switching its profile).
    std::optional<std::chrono::steady_clock::time_point> first_samples_instant;
    float level = 0.0f;          // 0..1, last chunk while recording
    bool recording = false;
    bool stream_open = false;
    // Which microphone thread's stream stream_open speaks for. A stream that is being closed
    // (or was opened too late) must not clear or feed the state of its successor.
    std::uint64_t stream_id = 0;
    // When the stream that stream_open speaks for was opened.
    std::chrono::steady_clock::time_point stream_opened_instant = start_instant;
    // Streams that microphone threads still hold: open ones and ones being closed. stream_open
    // turns false as soon as a close is asked for; this count reaches 0 only when it is done.
    int held_streams = 0;
    // The last open that got no answer; none while every open was answered.
    std::optional<UnansweredOpen> unanswered_open;
};

// Capture state plus the one lock that guards all of it; shared with the stream's callbacks.
struct SharedCapture {
    std::mutex mutex;
    CaptureState state;  // guarded by mutex
};

}  // namespace qw
