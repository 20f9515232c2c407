// Cost of the microphone data callback, against the audio library doing the same job: 48 kHz
// stereo input buffers become 16 kHz mono f32, by the callback (mix, moving average, linear
// interpolation) and by miniaudio's data converter (channel mix and its default linear resampler
// with a 4th-order low-pass: what the capture layer itself would spend on a stream opened at
// 16 kHz mono). While recording, both sides also append their output under a lock and compute
// the input level as the callback does, so each pair does the same work on the capture thread.
//
// Every side runs once per round over the same input, the order turning each round, after one
// round that is not counted (it fills caches and the branch predictor). Both sides must deliver
// 16,000 samples per second of audio that follow the same signal; otherwise the run fails. The
// figures are microseconds of work per second of audio, on the thread's CPU clock (so the time
// a busy machine keeps the thread waiting for a CPU does not count).
//
// Usage: capture_callback_bench [rounds (15)] [seconds of audio per side and round (60)]
//        capture_callback_bench --short   (one round over 1 s of audio)
#include <miniaudio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench_run.h"
#include "core/capture/capture_callbacks.h"
#include "process_figures.h"

namespace {

constexpr std::size_t FRAMES_PER_BUFFER = 480;  // 10 ms, a typical capture period
constexpr std::size_t BUFFERS_PER_SECOND = 100;
constexpr std::size_t CHANNELS = 2;
constexpr double DEVICE_RATE = 48000.0;
constexpr std::size_t OUTPUT_RATE = 16000;
// The two resamplers' filters delay the signal differently; the comparison looks this far.
constexpr int MOST_LAG = 16;
// How closely both sides' outputs must follow each other (correlation at the best lag).
constexpr double LEAST_CORRELATION = 0.95;

// One second of stereo input, the same for every buffer pair of channels: tones a voice has
// (under 4 kHz), slightly different on the two channels, and a little noise.
struct Input {
    std::vector<float> f32;
    std::vector<std::int16_t> i16;
};

Input make_input()
{
    std::mt19937 generator(1);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    Input input;
    const std::size_t frames = FRAMES_PER_BUFFER * BUFFERS_PER_SECOND;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = double(i) / DEVICE_RATE;
        const double voice = 0.3 * std::sin(2 * M_PI * 180 * t) + 0.15 * std::sin(2 * M_PI * 720 * t) +
                             0.08 * std::sin(2 * M_PI * 2300 * t);
        for (std::size_t c = 0; c < CHANNELS; ++c) {
            const float x = float(voice * (c == 0 ? 1.0 : 0.9)) + noise(generator);
            input.f32.push_back(x);
            input.i16.push_back(static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
        }
    }
    return input;
}

// What the callback does with its output while recording: append under the capture lock and
// measure the level. The reference does exactly this with the converter's output.
struct Sink {
    std::mutex mutex;
    std::vector<float> samples;
    float level = 0;

    void take(const float* out, std::size_t n)
    {
        std::lock_guard lock(mutex);
        samples.insert(samples.end(), out, out + n);
        if (n == 0) {
            level = 0;
            return;
        }
        float squares = 0.0f;
        for (std::size_t i = 0; i < n; ++i)
            squares += out[i] * out[i];
        level = std::min(1.0f, qw::LEVEL_GAIN * std::sqrt(squares / static_cast<float>(n)));
    }
};

enum class Format { F32, I16 };
enum class Recording { No, Yes };

// One side of a pair: runs over `seconds` of input and returns its seconds of work, and the
// first second of what it delivered (for the comparison).
struct Outcome {
    double seconds = 0;
    std::size_t delivered = 0;
    std::vector<float> first_second;
};

// Feeds `seconds` of input to one side, buffer by buffer, and times it. `convert` takes the
// index of the buffer's first sample and returns what the side made of it. While not recording,
// the first second of output is kept here (recording sides keep it themselves).
template<typename Convert>
Outcome feed(int seconds, Recording recording, Convert convert)
{
    Outcome outcome;
    const std::size_t buffer = FRAMES_PER_BUFFER * CHANNELS;
    const double start = qw::bench::this_thread_cpu_seconds();
    for (std::size_t b = 0; b < std::size_t(seconds) * BUFFERS_PER_SECOND; ++b) {
        const std::span<const float> out = convert((b % BUFFERS_PER_SECOND) * buffer);
        outcome.delivered += out.size();
        if (recording == Recording::No && outcome.first_second.size() < OUTPUT_RATE)
            outcome.first_second.insert(outcome.first_second.end(), out.begin(), out.end());
    }
    outcome.seconds = qw::bench::this_thread_cpu_seconds() - start;
    return outcome;
}

std::vector<float> first_second_of(const std::vector<float>& samples)
{
    return {samples.begin(), samples.begin() + std::ptrdiff_t(std::min(samples.size(), OUTPUT_RATE))};
}

Outcome run_callback(const Input& input, Format format, Recording recording, int seconds)
{
    auto capture = std::make_shared<qw::SharedCapture>();
    capture->state.recording = recording == Recording::Yes;
    capture->state.stream_id = 1;
    capture->state.samples.reserve(std::size_t(seconds) * OUTPUT_RATE + 16);
    qw::CaptureCallbackState state(capture, DEVICE_RATE, CHANNELS, 1);
    const std::size_t buffer = FRAMES_PER_BUFFER * CHANNELS;
    Outcome outcome = feed(seconds, recording, [&](std::size_t at) {
        if (format == Format::I16)
            qw::capture_i16(state, std::span(input.i16).subspan(at, buffer));
        else
            qw::capture_f32(state, std::span(input.f32).subspan(at, buffer));
        return std::span<const float>(state.resampled_buffer);
    });
    if (recording == Recording::Yes)
        outcome.first_second = first_second_of(capture->state.samples);
    return outcome;
}

Outcome run_converter(const Input& input, Format format, Recording recording, int seconds)
{
    ma_data_converter_config config =
        ma_data_converter_config_init(format == Format::I16 ? ma_format_s16 : ma_format_f32, ma_format_f32, CHANNELS, 1,
                                      ma_uint32(DEVICE_RATE), OUTPUT_RATE);
    ma_data_converter converter;
    if (ma_data_converter_init(&config, nullptr, &converter) != MA_SUCCESS)
        return {};
    Sink sink;
    sink.samples.reserve(std::size_t(seconds) * OUTPUT_RATE + 16);
    std::vector<float> out(FRAMES_PER_BUFFER);  // room for more than a buffer's worth at 16 kHz
    Outcome outcome = feed(seconds, recording, [&](std::size_t at) {
        const void* in = format == Format::I16 ? static_cast<const void*>(input.i16.data() + at)
                                               : static_cast<const void*>(input.f32.data() + at);
        ma_uint64 frames_in = FRAMES_PER_BUFFER;
        ma_uint64 frames_out = out.size();
        ma_data_converter_process_pcm_frames(&converter, in, &frames_in, out.data(), &frames_out);
        if (recording == Recording::Yes)
            sink.take(out.data(), frames_out);
        return std::span<const float>(out.data(), frames_out);
    });
    ma_data_converter_uninit(&converter, nullptr);
    if (recording == Recording::Yes)
        outcome.first_second = first_second_of(sink.samples);
    return outcome;
}

// The largest normalised correlation of the two signals within MOST_LAG samples of each other.
double best_correlation(const std::vector<float>& a, const std::vector<float>& b)
{
    double best = -1;
    const int n = int(std::min(a.size(), b.size())) - 2 * MOST_LAG;
    for (int lag = -MOST_LAG; lag <= MOST_LAG && n > 0; ++lag) {
        double ab = 0, aa = 0, bb = 0;
        for (int i = MOST_LAG; i < MOST_LAG + n; ++i) {
            const double x = a[std::size_t(i)];
            const double y = b[std::size_t(i + lag)];
            ab += x * y;
            aa += x * x;
            bb += y * y;
        }
        if (aa > 0 && bb > 0)
            best = std::max(best, ab / std::sqrt(aa * bb));
    }
    return best;
}

struct Pair {
    const char* name;
    Format format;
    Recording recording;
    std::vector<double> callback_us;   // per second of audio, one per round
    std::vector<double> reference_us;
    std::vector<double> ratios;
};

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const qw::bench::Run run(argc, argv);
    const int rounds = run.number(0, 15, 1);
    const int seconds = run.number(1, 60, 1);
    qw::bench::Report report;
    const Input input = make_input();

    std::vector<Pair> pairs = {{"F32, not recording", Format::F32, Recording::No, {}, {}, {}},
                               {"F32, recording", Format::F32, Recording::Yes, {}, {}, {}},
                               {"I16, recording", Format::I16, Recording::Yes, {}, {}, {}}};
    std::printf("48 kHz stereo in %zu-frame buffers to 16 kHz mono f32, %d s of audio per side and round,\n"
                "the data callback against miniaudio's data converter; %d rounds after one uncounted, order turning\n",
                FRAMES_PER_BUFFER, seconds, rounds);
    std::printf("the uncounted round:\n");

    bool same_work = true;
    bool heads_printed = false;
    for (int round = -1; round < rounds; ++round) {
        std::vector<Outcome> callback(pairs.size());
        std::vector<Outcome> reference(pairs.size());
        std::vector<std::function<bool()>> steps;
        for (std::size_t p = 0; p < pairs.size(); ++p) {
            steps.emplace_back([&, p] {
                callback[p] = run_callback(input, pairs[p].format, pairs[p].recording, seconds);
                return true;
            });
            steps.emplace_back([&, p] {
                reference[p] = run_converter(input, pairs[p].format, pairs[p].recording, seconds);
                return true;
            });
        }
        (void)qw::bench::in_turn(std::max(round, 0), steps);

        for (std::size_t p = 0; p < pairs.size(); ++p) {
            const std::size_t expected = std::size_t(seconds) * OUTPUT_RATE;
            const auto close = [&](std::size_t n) { return n + 4 >= expected && n <= expected + 4; };
            const double correlation = best_correlation(callback[p].first_second, reference[p].first_second);
            if (!close(callback[p].delivered) || !close(reference[p].delivered) || correlation < LEAST_CORRELATION) {
                std::fprintf(stderr, "%s: the sides did not deliver the same audio (samples %zu and %zu of %zu, "
                                     "correlation %.3f)\n",
                             pairs[p].name, callback[p].delivered, reference[p].delivered, expected, correlation);
                same_work = false;
            }
            if (round < 0)
                std::printf("%-20s both sides deliver %zu and %zu samples of %zu; correlation %.4f\n", pairs[p].name,
                            callback[p].delivered, reference[p].delivered, expected, correlation);
        }
        if (round < 0)
            continue;
        if (!heads_printed) {
            std::printf("round   us per audio second, callback / converter:");
            for (const Pair& pair : pairs)
                std::printf("   %s", pair.name);
            std::printf("   load\n");
            heads_printed = true;
        }
        std::printf("%5d  ", round + 1);
        for (std::size_t p = 0; p < pairs.size(); ++p) {
            const double to_us = 1e6 / seconds;
            pairs[p].callback_us.push_back(callback[p].seconds * to_us);
            pairs[p].reference_us.push_back(reference[p].seconds * to_us);
            pairs[p].ratios.push_back(callback[p].seconds / reference[p].seconds);
            std::printf("   %8.1f / %8.1f", pairs[p].callback_us.back(), pairs[p].reference_us.back());
        }
        std::printf("   %s\n", qw::bench::load_average().c_str());
    }
    if (!same_work)
        report.missing("the callback and the converter did not do the same work");

    for (const Pair& pair : pairs) {
        qw::bench::Report::heads(std::string(pair.name) + ", per round");
        report.figure("callback, us per audio second", pair.callback_us, "us");
        report.figure("converter, us per audio second", pair.reference_us, "us");
        report.figure("callback / converter", pair.ratios);
        std::vector<double> share;
        for (double us : pair.callback_us)
            share.push_back(us / 1e4);
        report.figure("callback, share of one core", share, "%", "", 4);
    }
    return report.end();
}
