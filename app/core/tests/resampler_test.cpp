/*
 * Tests the resampler that turns audio at any device rate into 16 kHz samples: it averages a
 * window of recent inputs and interpolates linearly between successive averages. A plain
 * deque-based reference filter fixes the expected output, and the resampler must match it bit for
 * bit at every tested rate. Other tests check the window size per rate, the single leading zero,
 * continuity when input arrives in buffers of any size, and that one second of a 440 Hz tone keeps
 * its length and pitch.
 */
#include "core/capture/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <numbers>
#include <random>

namespace qw {
namespace {

// The filter as plainly described: a window that drops its oldest sample, summed oldest first.
std::vector<float> reference_resample(double rate, const std::vector<float>& input)
{
    // Inputs per output. At 48000 Hz the step is 3, so an output falls on every third input; below
    // 16000 Hz the step is under 1, so one input can yield several outputs.
    const double step = rate / 16000.0;
    const auto window_size = resampler_window_size(rate);
    std::deque<float> window;
    double phase = 0.0;
    // Previous starts at 0, so the first output (phase 0) is always 0: this is the leading zero
    // the other tests expect.
    float previous = 0.0f;
    std::vector<float> output;
    for (const float x : input) {
        window.push_back(x);
        if (window.size() > window_size)
            window.pop_front();
        float sum = 0.0f;
        // Summing oldest first fixes the float rounding order, which the bit-for-bit comparison
        // depends on.
        for (const float w : window)
            sum += w;
        const float current = sum / static_cast<float>(window.size());
        // At 48000 Hz the phase at each input runs 0, 2, 1, 3, 2, 1, ..., so outputs fall on
        // inputs 1, 3, 6 and 9.
        while (phase <= 1.0) {
            output.push_back(static_cast<float>(phase) * (current - previous) + previous);
            phase += step;
        }
        phase -= 1.0;
        previous = current;
    }
    return output;
}

std::vector<float> noise(std::size_t count, unsigned seed)
{
    // A fixed seed makes the noise, and so every comparison, repeat exactly.
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> samples(count);
    for (float& s : samples)
        s = value(generator);
    return samples;
}

// The window is rate/16000 rounded half away from zero: 24000 gives 1.5, so 2; 8000 gives 0.5, so
// 1; 44100 gives about 2.76, so 3.
TEST(Resampler, WindowSizeRoundsHalfAwayFromZero)
{
    const struct {
        double rate;
        std::uint64_t window;
    } cases[] = {
        {8000, 1}, {11025, 1}, {16000, 1}, {22050, 1}, {24000, 2}, {32000, 2},
        {44100, 3}, {48000, 3}, {88200, 6}, {96000, 6}, {192000, 12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resampler_window_size(c.rate), c.window) << c.rate;
        EXPECT_EQ(Resampler(c.rate).window_size, c.window) << c.rate;
    }
}

TEST(Resampler, SixteenKilohertzPassesInputAfterOneLeadingZeroPerStream)
{
    Resampler resampler(16000);
    std::vector<float> output;
    resample_to_16k(resampler, std::vector<float>{0.5f, -0.25f, 0.75f}, output);
    resample_to_16k(resampler, std::vector<float>{0.125f, -1.0f}, output);
    // At step 1 the first input yields two outputs: the previous mean 0 at phase 0 and the input
    // itself at phase 1. The second buffer adds no zero because phase and previous carry over.
    const std::vector<float> expected{0.0f, 0.5f, -0.25f, 0.75f, 0.125f, -1.0f};
    ASSERT_EQ(output.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(output[i], expected[i], 1e-6f) << i;
}

TEST(Resampler, FortyEightKilohertzGivesTheMeanOfTheLastThreeInputs)
{
    Resampler resampler(48000);
    const std::vector<float> input{0.3f, 0.6f, 0.9f, -0.3f, -0.6f, -0.9f, 0.1f, 0.2f, 0.3f};
    std::vector<float> output;
    resample_to_16k(resampler, input, output);
    // Phase 0 on the first input, then one output at every third input.
    ASSERT_EQ(output.size(), 4u);
    EXPECT_EQ(output[0], 0.0f);
    EXPECT_NEAR(output[1], (0.3f + 0.6f + 0.9f) / 3.0f, 1e-6f);
    EXPECT_NEAR(output[2], (-0.3f + -0.6f + -0.9f) / 3.0f, 1e-6f);
    EXPECT_NEAR(output[3], (0.1f + 0.2f + 0.3f) / 3.0f, 1e-6f);
}

TEST(Resampler, MatchesThePlainFilterBitForBitAtEveryRate)
{
    for (const double rate : {8000.0, 11025.0, 16000.0, 22050.0, 24000.0, 44100.0, 48000.0, 96000.0, 192000.0}) {
        const auto input = noise(static_cast<std::size_t>(rate / 10), 7);
        Resampler resampler(rate);
        std::vector<float> output;
        resample_to_16k(resampler, input, output);
        const auto expected = reference_resample(rate, input);
        ASSERT_EQ(output.size(), expected.size()) << rate;
        for (std::size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(output[i], expected[i]) << rate << " at " << i;
    }
}

TEST(Resampler, IsContinuousAcrossBuffersOfAnySize)
{
    for (const double rate : {44100.0, 48000.0, 8000.0}) {
        const auto input = noise(9000, 3);
        Resampler whole(rate);
        std::vector<float> at_once;
        resample_to_16k(whole, input, at_once);

        Resampler pieces(rate);
        std::vector<float> piecewise;
        // The zero-size piece and the uneven sizes split windows and phase steps at varied points,
        // yet the outputs must still equal those of a single call.
        const std::size_t sizes[] = {1, 7, 0, 480, 1024, 13};
        for (std::size_t at = 0, turn = 0; at < input.size(); ++turn) {
            const std::size_t n = std::min(sizes[turn % std::size(sizes)], input.size() - at);
            resample_to_16k(pieces, std::span(input).subspan(at, n), piecewise);
            at += n;
        }
        EXPECT_EQ(at_once, piecewise) << rate;
    }
}

TEST(Resampler, OneSecondAtAnyRateBecomesSixteenThousandSamplesOfTheSameTone)
{
    for (const double rate : {8000.0, 22050.0, 44100.0, 48000.0, 96000.0}) {
        std::vector<float> input(static_cast<std::size_t>(rate));
        for (std::size_t i = 0; i < input.size(); ++i)
            input[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate));
        Resampler resampler(rate);
        std::vector<float> output;
        resample_to_16k(resampler, input, output);
        // Each input adds 16000/rate outputs on average, so rate inputs give about 16000.
        EXPECT_NEAR(static_cast<double>(output.size()), 16000.0, 2.0) << rate;

        int crossings = 0;
        float peak = 0.0f;
        for (std::size_t i = 1; i < output.size(); ++i) {
            crossings += (output[i - 1] < 0.0f) != (output[i] < 0.0f);
            peak = std::max(peak, std::abs(output[i]));
        }
        EXPECT_NEAR(crossings, 880, 3) << rate;  // 440 Hz: two zero crossings per period
        EXPECT_GT(peak, 0.45f) << rate;          // the moving average barely touches 440 Hz
        EXPECT_LE(peak, 0.5f) << rate;
    }
}

}  // namespace
}  // namespace qw
