// The microphone data callbacks: each input buffer is mixed to mono, resampled to 16 kHz and,
// while a recording runs, appended to the recorder's samples together with a new input level.
// They run on the capture layer's capture thread; they only take the capture lock to append.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/capture/capture_state.h"
#include "core/capture/resampler.h"

namespace qw {

inline constexpr float LEVEL_GAIN = 12.0f;  // level = min(1, 12 x root mean square)

// Owned by the data callback of one stream, never shared.
struct CaptureCallbackState {
    CaptureCallbackState(std::shared_ptr<SharedCapture> capture, double device_rate, unsigned channels,
                         std::uint64_t stream_id);

    std::vector<float> mono_buffer;       // emptied per call, capacity kept
    std::vector<float> resampled_buffer;  // emptied per call, capacity kept
    Resampler resampler;
    std::shared_ptr<SharedCapture> capture;
    unsigned channel_count;               // at least 1
    std::uint64_t stream_id;              // the stream this state belongs to
};

// One callback per supported sample format; `samples` holds whole interleaved frames.
void capture_i8(CaptureCallbackState& state, std::span<const std::int8_t> samples);
void capture_i16(CaptureCallbackState& state, std::span<const std::int16_t> samples);
void capture_i32(CaptureCallbackState& state, std::span<const std::int32_t> samples);
void capture_u16(CaptureCallbackState& state, std::span<const std::uint16_t> samples);
void capture_f32(CaptureCallbackState& state, std::span<const float> samples);

// A failure of the running stream: logs "Mikrofon-Fehler: <error>" and marks the stream closed.
// A recording in progress keeps running and simply gets no further samples.
void on_stream_error(SharedCapture& capture, std::uint64_t stream_id, std::string_view error);

}  // namespace qw
