// The state a Recorder shares with the microphone data callbacks. One mutex guards every field.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qw {

struct CaptureState {
    std::vector<float> samples;  // mono, 16 kHz
    std::chrono::steady_clock::time_point start_instant{};
    std::chrono::steady_clock::time_point stop_instant{};
    float level = 0.0f;          // 0..1, last chunk while recording
    bool recording = false;
    bool stream_open = false;
};

// Capture state plus the one lock that guards all of it; shared with the stream's callbacks.
struct SharedCapture {
    std::mutex mutex;
    CaptureState state;  // guarded by mutex
};

}  // namespace qw
