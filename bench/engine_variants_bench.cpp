// AVX2 program ÷ baseline program: both engine programs run side by side on the same synthetic
// model and get the same audio, request by request in alternating order, over real HTTP. Two
// shapes: "base" (512 wide, 6+6 layers) and large-v3-turbo (1280 wide, 32+4 layers).
//
// Two workloads per shape: language detection only (mel, encoder and one decoder step: a fixed
// amount of work) and a transcription with bounded decoding (one candidate, no temperature
// fallback; random weights may decode a different number of tokens in the two builds, so the
// token counts are printed beside it).
//
// Each shape's figures are the medians of its rounds with min - max, and the ratio per round.
//
// usage: engine_variants_bench [rounds for base, 5] [rounds for large-v3-turbo, 1] [threads, 4]
//        engine_variants_bench --short   (the tiny shape only, one round over 1 s of audio)
// The baseline program needs minutes per large-v3-turbo request, hence the one round there.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench_run.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using qw::test::Child;
using qw::test::ModelShape;

constexpr int k_sample_rate = 16000;

// A 16 kHz mono 16-bit WAV image: a few tones under noise, fixed seed.
std::string make_wav(double seconds) {
    const auto count = static_cast<uint32_t>(seconds * k_sample_rate);
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::string data;
    data.reserve(count * 2);
    for (uint32_t i = 0; i < count; i++) {
        const double t = double(i) / k_sample_rate;
        const double value = 0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 330 * t * (1 + t / 10)) +
                             noise(random);
        const auto sample = static_cast<int16_t>(std::clamp(value, -1.0, 1.0) * 32767);
        data.push_back(static_cast<char>(sample & 0xff));
        data.push_back(static_cast<char>((sample >> 8) & 0xff));
    }
    const auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    const auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    return "RIFF" + u32(36 + uint32_t(data.size())) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(1) + u32(k_sample_rate) +
           u32(k_sample_rate * 2) + u16(2) + u16(16) + "data" + u32(uint32_t(data.size())) + data;
}

class Engine {
public:
    Engine(const std::string& program, const std::string& model, int threads) : port_(qw::test::free_port()) {
        child_ = std::make_unique<Child>(std::vector<std::string>{(qw::test::bin_dir() / program).string(), "-m",
                                                                  model, "--port", std::to_string(port_), "-t",
                                                                  std::to_string(threads)});
        (void)qw::test::eventually([&] {
            ready_ = child_->stdout_text().find("listening") != std::string::npos;
            return ready_ || !child_->running();
        });
    }
    ~Engine() {
        child_->signal(SIGINT);
        if (!child_->wait()) {
            child_->signal(SIGKILL);
        }
    }
    bool ready() const { return ready_; }

    struct Timing {
        double seconds = -1;
        std::size_t tokens = 0;
    };

    Timing request(const std::string& wav, bool detect_only) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(1800, 0);
        httplib::MultipartFormDataItems items = {{"file", wav, "bench.wav", "audio/wav"},
                                                 {"temperature_inc", "0", "", ""},
                                                 {"best_of", "1", "", ""},
                                                 {"language", "en", "", ""},
                                                 {"response_format", "verbose_json", "", ""}};
        if (detect_only) {
            items.push_back({"detect_language", "true", "", ""});
        }
        const auto start = std::chrono::steady_clock::now();
        const auto res = client.Post("/inference", items);
        const auto end = std::chrono::steady_clock::now();
        Timing timing;
        if (!res || res->status != 200) {
            std::fprintf(stderr, "request failed: %s\n", res ? res->body.c_str() : httplib::to_string(res.error()).c_str());
            return timing;
        }
        timing.seconds = std::chrono::duration<double>(end - start).count();
        const auto answer = nlohmann::json::parse(res->body, nullptr, false);
        if (answer.is_object() && answer.contains("segments")) {
            for (const auto& segment : answer["segments"]) {
                timing.tokens += segment.value("tokens", nlohmann::json::array()).size();
            }
        }
        return timing;
    }

private:
    int port_;
    std::unique_ptr<Child> child_;
    bool ready_ = false;
};

bool bench_shape(const char* name, ModelShape shape, int rounds, int threads, const std::string& wav,
                 qw::bench::Report& report) {
    const std::string model = qw::test::synthetic_model(shape).string();
    Engine avx2("quenlo-whisper-engine-avx2", model, threads);
    Engine baseline("quenlo-whisper-engine", model, threads);
    if (!avx2.ready() || !baseline.ready()) {
        std::fprintf(stderr, "%s: an engine did not start\n", name);
        return false;
    }
    for (const bool detect_only : {true, false}) {
        const char* workload = detect_only ? "language detection" : "bounded transcription";
        std::vector<double> avx2_times;
        std::vector<double> baseline_times;
        std::vector<double> ratios;
        for (int round = 0; round < rounds; round++) {
            // The order turns each round, so neither always meets a warmer machine.
            Engine::Timing a;
            Engine::Timing b;
            const bool answered = qw::bench::in_turn(
                round, {[&] { return (a = avx2.request(wav, detect_only)).seconds >= 0; },
                        [&] { return (b = baseline.request(wav, detect_only)).seconds >= 0; }});
            if (!answered) {
                return false;
            }
            avx2_times.push_back(a.seconds);
            baseline_times.push_back(b.seconds);
            ratios.push_back(a.seconds / b.seconds);
            std::printf("%-15s %-22s round %d: avx2 %8.3f s  baseline %8.3f s  avx2/baseline %.3f", name, workload,
                        round + 1, a.seconds, b.seconds, ratios.back());
            if (!detect_only) {
                std::printf("  (tokens: avx2 %zu, baseline %zu)", a.tokens, b.tokens);
            }
            std::printf("   %s\n", qw::bench::load_average().c_str());
        }
        qw::bench::Report::heads(std::string(name) + ", " + workload + ", per round");
        report.figure("avx2 program", avx2_times, "s", "", 3);
        report.figure("baseline program", baseline_times, "s", "", 3);
        report.figure("avx2 / baseline", ratios, "", "", 3);
        std::printf("\n");
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const qw::bench::Run run(argc, argv);
    const int base_rounds = run.number(0, 5, 1);
    const int turbo_rounds = run.number(1, 1, 1);
    const int threads = run.number(2, 4, 4);
    const double audio_seconds = run.pick(5.0, 1.0);
    const std::string wav = make_wav(audio_seconds);
    qw::bench::Report report;

    std::printf("engine variants: %.0f s of audio, %d threads, the order turning each round\n", audio_seconds, threads);
    if (run.is_short()) {
        if (!bench_shape("tiny", ModelShape::Tiny, 1, threads, wav, report))
            report.missing("tiny: an engine did not answer");
        return report.end();
    }
    if (!bench_shape("base", ModelShape::Base, base_rounds, threads, wav, report))
        report.missing("base: an engine did not answer");
    if (!bench_shape("large-v3-turbo", ModelShape::LargeV3Turbo, turbo_rounds, threads, wav, report))
        report.missing("large-v3-turbo: an engine did not answer");
    return report.end();
}
