// Cost of the microphone data callback per second of 48 kHz stereo input, next to a plain copy
// of the same buffers: the callback mixes to mono, resamples to 16 kHz and (while recording)
// appends and measures the level, all on the capture thread.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "core/capture_callbacks.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t FRAMES_PER_BUFFER = 480;  // 10 ms, a typical capture period
constexpr std::size_t CHANNELS = 2;
constexpr int SECONDS = 120;
constexpr std::size_t BUFFERS = SECONDS * 100;

template<typename Body>
double seconds_for(Body body)
{
    const auto start = Clock::now();
    body();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main()
{
    std::mt19937 generator(1);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    std::vector<float> f32(FRAMES_PER_BUFFER * CHANNELS);
    std::vector<std::int16_t> i16(f32.size());
    for (std::size_t i = 0; i < f32.size(); ++i) {
        f32[i] = value(generator);
        i16[i] = static_cast<std::int16_t>(f32[i] * 32767.0f);
    }

    std::vector<float> copy_target(f32.size());
    volatile float sink = 0.0f;
    const double copy = seconds_for([&] {
        for (std::size_t b = 0; b < BUFFERS; ++b) {
            std::memcpy(copy_target.data(), f32.data(), f32.size() * sizeof(float));
            sink = sink + copy_target[b % copy_target.size()];
        }
    });

    auto run = [&](bool recording, bool integer) {
        auto capture = std::make_shared<qw::SharedCapture>();
        capture->state.recording = recording;
        capture->state.stream_id = 1;
        capture->state.samples.reserve(SECONDS * 16000 + 16);
        qw::CaptureCallbackState state(capture, 48000, CHANNELS, 1);
        return seconds_for([&] {
            for (std::size_t b = 0; b < BUFFERS; ++b) {
                if (integer)
                    qw::capture_i16(state, i16);
                else
                    qw::capture_f32(state, f32);
            }
        });
    };
    const double idle_f32 = run(false, false);
    const double recording_f32 = run(true, false);
    const double recording_i16 = run(true, true);

    const double per_second = 1e6 / SECONDS;  // µs of work per second of audio
    std::printf("48 kHz stereo, %zu-frame buffers, %d s of audio\n", FRAMES_PER_BUFFER, SECONDS);
    std::printf("plain copy               %8.2f us per audio second\n", copy * per_second);
    std::printf("callback F32, idle       %8.2f us per audio second  ratio %6.1f\n", idle_f32 * per_second, idle_f32 / copy);
    std::printf("callback F32, recording  %8.2f us per audio second  ratio %6.1f\n", recording_f32 * per_second,
                recording_f32 / copy);
    std::printf("callback I16, recording  %8.2f us per audio second  ratio %6.1f\n", recording_i16 * per_second,
                recording_i16 / copy);
    std::printf("share of one core while recording: %.4f %%\n", recording_f32 / SECONDS * 100.0);
    return sink == 12345.0f ? 1 : 0;
}
