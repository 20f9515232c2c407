#include "core/capture/resampler.h"

#include <cmath>

namespace qw {

std::uint64_t resampler_window_size(double device_rate)
{
    const double rounded = std::round(device_rate / TARGET_SAMPLE_RATE);  // half away from zero
    return rounded < 1.0 ? 1 : static_cast<std::uint64_t>(rounded);
}

Resampler::Resampler(double rate)
    // A rate of zero would make the step zero and the output loop endless.
    : device_rate(rate > 0.0 ? rate : TARGET_SAMPLE_RATE)
    , window_size(resampler_window_size(device_rate))
{
    window.reserve(window_size);
}

void resample_to_16k(Resampler& r, std::span<const float> input, std::vector<float>& output)
{
    const double step = r.device_rate / TARGET_SAMPLE_RATE;
    for (const float x : input) {
        std::size_t count = r.window.size();
        if (count < r.window_size) {
            r.window.push_back(x);
            ++count;
        } else {
            r.window[r.window_oldest] = x;
            r.window_oldest = (r.window_oldest + 1) % count;
        }

        // Summed oldest first in single precision, so results do not depend on the ring layout.
        float sum = 0.0f;
        for (std::size_t i = 0, at = r.window_oldest; i < count; ++i) {
            sum += r.window[at];
            if (++at == count)
                at = 0;
        }
        const float current = sum / static_cast<float>(count);

        while (r.phase <= 1.0) {
            output.push_back(static_cast<float>(r.phase) * (current - r.previous_average) + r.previous_average);
            r.phase += step;
        }
        r.phase -= 1.0;
        r.previous_average = current;
    }
}

}  // namespace qw
