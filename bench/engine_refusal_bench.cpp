// How long the engine takes to refuse audio over its 8-hour bound against serving a short clip,
// both as POST "/inference" round trips to the engine program: 100 hours of 8 kHz FLAC silence
// (600 KB) against a 3 s tone, with and without --convert. The bound is found at the stream's own
// rate and as early as the stream allows, so the refusal must cost no more than the clip
// (decoding and resampling 8 hours first took 20 to 40 times as long, holding the inference lock).
// That nothing is decoded or resampled past what the stream allows is checked by the audio
// reading test (AudioOverTheBoundIsRefusedBeforeItIsDecoded); this measures what it costs.
// Both requests are sent once per round, the order turning each round, after one uncounted request
// of each that checks their answers. Target: refused / served at most 1.
//
// Usage: engine_refusal_bench [rounds (15)]
//        engine_refusal_bench --short   (one round)
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "bench_run.h"
#include "hostile_audio.h"
#include "test_support.h"

namespace {

using namespace qw::test;
using Clock = std::chrono::steady_clock;

constexpr int k_bad_request = 400;

// The tests' engine: the tiny synthetic model on two threads, decoding bounded for its random
// weights.
httplib::MultipartFormDataItems request(const std::string& audio) {
    return {{"file", audio, "audio.wav", "application/octet-stream"},
            {"temperature_inc", "0", "", ""},
            {"best_of", "1", "", ""}};
}

std::string tone_wav(double seconds) {
    std::vector<int16_t> samples(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(16000 * std::sin(2 * std::numbers::pi * 440 * double(i) / 16000));
    }
    return engine::wav_image(samples);
}

// One side's time for one request, or nothing when the answer was not the expected one.
std::optional<double> timed_post(httplib::Client& client, const std::string& audio, int status) {
    const auto start = Clock::now();
    const auto res = client.Post("/inference", request(audio));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (!res || res->status != status) {
        std::fprintf(stderr, "expected %d, got %s\n", status,
                     res ? (std::to_string(res->status) + " " + res->body).c_str()
                         : httplib::to_string(res.error()).c_str());
        return std::nullopt;
    }
    return elapsed;
}

void measure(const qw::bench::Run& run, qw::bench::Report& report, int rounds, bool convert) {
    const std::string label = convert ? "with --convert" : "without --convert";
    const TempDir folder;
    const int port = free_port();
    std::vector<std::string> argv = {(bin_dir() / "quenlo-whisper-engine-avx2").string(),
                                     "-m",
                                     synthetic_model(ModelShape::Tiny).string(),
                                     "-t",
                                     "2",
                                     "--host",
                                     "127.0.0.1",
                                     "--port",
                                     std::to_string(port)};
    if (convert) {
        argv.insert(argv.end(), {"--convert", "--tmp-dir", folder.path().string()});
    }
    Child::Options options;
    options.working_dir = folder.path();
    Child engine(argv, options);
    if (!wait_for_port(port)) {
        report.missing(label + ": the engine did not start:\n" + engine.stderr_text());
        return;
    }
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(600, 0);

    const std::string clip = tone_wav(3.0);
    const std::string hundred_hours = engine::flac_silence(uint64_t{100} * 3600 * 8000, std::nullopt, 8000);
    // The first request of each kind also sets up the model's buffers and the converter.
    if (!timed_post(client, clip, 200) || !timed_post(client, hundred_hours, k_bad_request)) {
        report.missing(label + ": a first request was not answered as expected");
        return;
    }
    std::vector<double> refused_times;
    std::vector<double> served_times;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        std::optional<double> refused;
        std::optional<double> served;
        if (!qw::bench::in_turn(round,
                                {[&] { return (refused = timed_post(client, hundred_hours, k_bad_request)).has_value(); },
                                 [&] { return (served = timed_post(client, clip, 200)).has_value(); }})) {
            report.missing(label + ": a request was not answered as expected");
            return;
        }
        refused_times.push_back(*refused * 1000);
        served_times.push_back(*served * 1000);
        ratios.push_back(*refused / *served);
    }
    engine.signal(SIGINT);
    engine.wait();

    qw::bench::Report::heads(label + ", " + std::to_string(rounds) + (run.is_short() ? " round" : " rounds"));
    report.figure("refusing 100 hours of 8 kHz FLAC", refused_times, "ms", "", 1);
    report.figure("serving a 3 s clip", served_times, "ms", "", 1);
    report.figure("refused / served", ratios, "", "   target <= 1", 3);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const qw::bench::Run run(argc, argv);
    const int rounds = run.number(0, 15, 1);
    qw::bench::Report report;
    std::printf("refusing audio over the 8-hour bound / serving a 3 s clip, POST /inference round trips,\n"
                "tiny synthetic model on 2 threads, the order turning each round\n");
    for (const bool convert : {false, true}) {
        measure(run, report, rounds, convert);
    }
    return report.end();
}
