/*
 * Implements the per-format microphone data callbacks. Each callback converts raw samples to
 * floats of about -1..1. The shared capture_buffer then averages the channels to mono and
 * resamples to 16 kHz. Only then does it take the capture lock, to append to the running recording
 * and set the level. A callback state whose stream_id differs from the shared state's feeds
 * nothing, and on_stream_error closes only its own stream.
 */
#include "core/capture/capture_callbacks.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/data/log.h"

namespace qw {

// channel_count is clamped to at least 1, so the frame division in capture_buffer never divides by
// zero.
CaptureCallbackState::CaptureCallbackState(std::shared_ptr<SharedCapture> shared, double device_rate,
                                           unsigned channels, std::uint64_t id)
    : resampler(device_rate)
    , capture(std::move(shared))
    , channel_count(std::max(1u, channels))
    , stream_id(id)
{
}

namespace {

template<typename Sample, typename Convert>
void capture_buffer(CaptureCallbackState& state, std::span<const Sample> samples, Convert convert)
{
    // Mixing and resampling happen on every buffer, recording or not, so the resampler stays
    // continuous; both buffers keep their capacity so the capture thread does not allocate.
    state.mono_buffer.clear();
    const std::size_t channels = state.channel_count;
    const float divisor = static_cast<float>(channels);
    // Integer division drops a trailing partial frame; for example, 7 samples on 2 channels give 3
    // frames.
    const std::size_t frames = samples.size() / channels;
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const Sample* first = samples.data() + frame * channels;
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c)
            sum += convert(first[c]);
        state.mono_buffer.push_back(sum / divisor);
    }

    state.resampled_buffer.clear();
    resample_to_16k(state.resampler, state.mono_buffer, state.resampled_buffer);

    std::lock_guard lock(state.capture->mutex);
    CaptureState& capture = state.capture->state;
    // A stale stream or a stopped recording leaves here, after resampling, so the resampler's
    // history stays continuous but nothing is stored.
    if (!capture.recording || capture.stream_id != state.stream_id)
        return;
    // The first-samples instant is set once per recording, and only by a buffer that held whole
    // frames.
    if (!capture.first_samples_instant && !state.mono_buffer.empty())
        capture.first_samples_instant = std::chrono::steady_clock::now();
    capture.samples.insert(capture.samples.end(), state.resampled_buffer.begin(), state.resampled_buffer.end());
    const std::size_t n = state.resampled_buffer.size();
    if (n == 0) {
        capture.level = 0.0f;
        return;
    }
    float squares = 0.0f;
    for (const float x : state.resampled_buffer)
        squares += x * x;
    // For example, an RMS of 0.05 gives a level of 0.6, and any RMS from 1/12 upward gives 1.
    capture.level = std::min(1.0f, LEVEL_GAIN * std::sqrt(squares / static_cast<float>(n)));
}

}  // namespace

void capture_i8(CaptureCallbackState& state, std::span<const std::int8_t> samples)
{
    // 0.0078125 is 1/128, so -128 maps to -1.0 and 127 to about 0.992.
    capture_buffer(state, samples, [](std::int8_t x) { return static_cast<float>(x) * 0.0078125f; });
}

void capture_i16(CaptureCallbackState& state, std::span<const std::int16_t> samples)
{
    capture_buffer(state, samples, [](std::int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); });
}

void capture_i32(CaptureCallbackState& state, std::span<const std::int32_t> samples)
{
    capture_buffer(state, samples, [](std::int32_t x) { return static_cast<float>(x) * (1.0f / 2147483648.0f); });
}

void capture_u16(CaptureCallbackState& state, std::span<const std::uint16_t> samples)
{
    // Flipping the top bit turns offset binary into two's complement.
    capture_buffer(state, samples, [](std::uint16_t x) {
        // For example, 0x8000 (mid-scale) becomes 0, and 0x0000 becomes -32768, which scales to
        // -1.0.
        return static_cast<float>(static_cast<std::int16_t>(x ^ 0x8000u)) * (1.0f / 32768.0f);
    });
}

void capture_f32(CaptureCallbackState& state, std::span<const float> samples)
{
    capture_buffer(state, samples, [](float x) { return x; });
}

void on_stream_error(SharedCapture& capture, std::uint64_t stream_id, std::string_view error)
{
    log_line("Mikrofon-Fehler: " + std::string(error));
    std::lock_guard lock(capture.mutex);
    // The id check keeps an error from an old stream from marking its successor closed.
    if (capture.state.stream_id == stream_id)
        capture.state.stream_open = false;
}

}  // namespace qw
