// Conversion of a device's mono signal to 16 kHz: a moving average over about one output period,
// sampled on the straight line between consecutive averages. Cheap enough for the capture
// thread, continuous across buffers for the whole life of a stream.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qw {

inline constexpr double TARGET_SAMPLE_RATE = 16'000.0;

struct Resampler {
    explicit Resampler(double device_rate);

    // The most recent inputs, at most window_size of them. Kept as a ring so the capture thread
    // never shifts memory; window_oldest is where the oldest one sits.
    std::vector<float> window;
    std::size_t window_oldest = 0;
    double device_rate;
    double phase = 0.0;          // 0 = previous input, 1 = current input
    std::uint64_t window_size;   // max(1, round(device_rate / 16000))
    float previous_average = 0.0f;
};

// max(1, round(device_rate / 16000)), rounding half away from zero.
[[nodiscard]] std::uint64_t resampler_window_size(double device_rate);

// Appends the 16 kHz samples for `input` to `output`.
void resample_to_16k(Resampler& resampler, std::span<const float> input, std::vector<float>& output);

}  // namespace qw
