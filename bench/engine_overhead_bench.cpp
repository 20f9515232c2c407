// What the engine program adds to a transcription: a POST "/inference" round trip (upload,
// decoding, transcription, answer) against whisper_full called in this process with the same
// parameters, the same base-shaped model and the same audio. The request is the application's
// dictation request (its fields and its German prompt), with decoding bounded for a random-weight
// model by two fields more. Both sides run once per round, the order turning each round, after
// one uncounted run of each that also checks they give the same transcript. Target: at most 1.01.
//
// Usage: engine_overhead_bench [threads (4)] [rounds for 5 s of audio (7)] [rounds for 60 s (3)]
//        engine_overhead_bench --short   (one thread, a tiny model that decodes at most 16 tokens, one
//                                         round over 1 s of audio)
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench_run.h"
#include "core/speech/transcribe.h"
#include "test_support.h"
#include "whisper.h"

namespace {

using namespace qw::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int threads = 4;  // argv[1] may change it

const std::string prompt(qw::DICTATION_PROMPT_DE);

// The application's dictation request, with decoding bounded for a random-weight model.
httplib::MultipartFormDataItems request_items(const std::string& wav) {
    return {
        {"file", wav, "diktat.wav", "audio/wav"},      {"response_format", "json", "", ""},
        {"temperature", "0.0", "", ""},                {"language", "de", "", ""},
        {"prompt", prompt, "", ""},                    {"temperature_inc", "0", "", ""},
        {"best_of", "1", "", ""},
    };
}

// The engine's mapping of that request onto the library's parameters (engine started with -nt).
whisper_full_params in_process_params() {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.print_realtime = false;
    p.print_progress = false;
    p.print_timestamps = false;
    p.print_special = false;
    p.translate = false;
    p.language = "de";
    p.detect_language = false;
    p.n_threads = threads;
    p.offset_ms = 0;
    p.duration_ms = 0;
    p.thold_pt = 0.01f;
    p.max_len = 60;
    p.split_on_word = false;
    p.audio_ctx = 0;
    p.initial_prompt = prompt.c_str();
    p.greedy.best_of = 1;
    p.beam_search.beam_size = -1;
    p.token_timestamps = false;
    p.temperature = 0.0f;
    p.temperature_inc = 0.0f;
    p.entropy_thold = 2.40f;
    p.logprob_thold = -1.0f;
    p.no_speech_thold = 0.6f;
    p.no_context = true;
    p.no_timestamps = true;
    p.suppress_nst = false;
    return p;
}

std::string wav_image(const std::vector<float>& samples) {
    std::string out;
    auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
    out += "RIFF";
    u32(36 + bytes);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    out += "data";
    u32(bytes);
    for (float s : samples) {
        const int16_t v = static_cast<int16_t>(std::clamp(s, -1.0f, 1.0f) * 32767.0f);
        out.append(reinterpret_cast<const char*>(&v), 2);
    }
    return out;
}

// Samples exactly as the engine decodes the WAV (16-bit quantised).
std::vector<float> quantised(const std::vector<float>& samples) {
    std::vector<float> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        out[i] = static_cast<float>(static_cast<int16_t>(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f)) / 32768.0f;
    }
    return out;
}

std::vector<float> speech_like(double seconds) {
    const size_t n = static_cast<size_t>(seconds * 16000);
    std::vector<float> samples(n);
    uint32_t state = 12345;
    for (size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        const float noise = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.2f;
        const float envelope = 0.5f + 0.5f * std::sin(static_cast<float>(i) * 2.0f * 3.14159f * 3.0f / 16000.0f);
        samples[i] = envelope * (0.3f * std::sin(static_cast<float>(i) * 2.0f * 3.14159f * 220.0f / 16000.0f) + noise);
    }
    return samples;
}

std::string in_process_text(whisper_context* ctx) {
    std::string text;
    for (int i = 0; i < whisper_full_n_segments(ctx); ++i) {
        text += whisper_full_get_segment_text(ctx, i);
        text += "\n";
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const qw::bench::Run run(argc, argv);
    threads = run.number(0, 4, 1);
    const int rounds_short = run.number(1, 7, 1);
    const int rounds_long = run.number(2, 3, 1);
    const int route_rounds = run.pick(15, 1);
    qw::bench::Report report;
    whisper_log_set([](enum wsp_ggml_log_level, const char*, void*) {}, nullptr);
    const auto model = run.is_short() ? synthetic_model(ModelShape::Tiny, 16) : synthetic_model(ModelShape::Base);

    const int port = free_port();
    Child engine({(bin_dir() / "quenlo-whisper-engine-avx2").string(), "-m", model.string(), "--host", "127.0.0.1",
                  "--port", std::to_string(port), "-t", std::to_string(threads), "-l", "de", "-nt"});
    if (!wait_for_port(port)) {
        std::fprintf(stderr, "engine did not start:\n%s\n", engine.stderr_text().c_str());
        return 1;
    }
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(600, 0);
    client.set_write_timeout(60, 0);

    whisper_context* ctx = whisper_init_from_file_with_params(model.c_str(), whisper_context_default_params());
    if (ctx == nullptr) {
        std::fprintf(stderr, "model load failed\n");
        return 1;
    }
    const whisper_full_params params = in_process_params();

    std::printf("engine overhead (POST /inference round trip / in-process whisper_full), %s-shaped model, %d threads,\n"
                "the order turning each round\n",
                run.pick("base", "tiny"), threads);
    const std::vector<std::pair<double, int>> lengths =
        run.is_short() ? std::vector<std::pair<double, int>>{{1.0, 1}}
                       : std::vector<std::pair<double, int>>{{5.0, rounds_short}, {60.0, rounds_long}};
    for (const auto& [seconds, rounds] : lengths) {
        const std::vector<float> audio = speech_like(seconds);
        const std::string wav = wav_image(audio);
        const std::vector<float> samples = quantised(audio);
        const std::string label = std::to_string(int(seconds)) + " s of audio";

        auto http_once = [&](std::string* text) -> std::optional<double> {
            const auto start = Clock::now();
            const auto res = client.Post("/inference", request_items(wav));
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            if (!res || res->status != 200) {
                return std::nullopt;
            }
            if (text) {
                *text = nlohmann::json::parse(res->body)["text"];
            }
            return elapsed;
        };
        auto local_once = [&]() -> std::optional<double> {
            const auto start = Clock::now();
            if (whisper_full(ctx, params, samples.data(), static_cast<int>(samples.size())) != 0) {
                return std::nullopt;
            }
            return std::chrono::duration<double>(Clock::now() - start).count();
        };

        // Warm both sides and check they really do the same work.
        std::string http_text;
        if (!http_once(&http_text) || !local_once()) {
            report.missing(label + ": a request or whisper_full failed");
            continue;
        }
        // The engine's JSON replaces invalid UTF-8; compare in that form.
        const std::string local_text =
            nlohmann::json::parse(nlohmann::json(in_process_text(ctx)).dump(-1, ' ', false,
                                                                             nlohmann::json::error_handler_t::replace))
                .get<std::string>();
        if (http_text != local_text) {
            std::fprintf(stderr, "engine: %s\nin-process: %s\n", http_text.c_str(), local_text.c_str());
            report.missing(label + ": the engine and whisper_full gave different transcripts");
            continue;
        }

        std::vector<double> http_times;
        std::vector<double> local_times;
        std::vector<double> ratios;
        std::printf("  %s, same transcript on both sides\n  round   round trip s   in-process s   ratio    load\n",
                    label.c_str());
        for (int round = 0; round < rounds; ++round) {
            std::optional<double> http;
            std::optional<double> local;
            if (!qw::bench::in_turn(round, {[&] { return (http = http_once(nullptr)).has_value(); },
                                            [&] { return (local = local_once()).has_value(); }})) {
                report.missing(label + ": a request or whisper_full failed");
                break;
            }
            http_times.push_back(*http);
            local_times.push_back(*local);
            ratios.push_back(*http / *local);
            std::printf("  %5d   %12.3f   %12.3f   %.4f   %s\n", round + 1, *http, *local, ratios.back(),
                        qw::bench::load_average().c_str());
        }

        // The route's own cost, free of the transcription's noise on a busy machine: the same upload
        // with an offset past the end, so the library returns after its spectrogram. An upper bound
        // (the spectrogram is counted in-process too).
        auto items = request_items(wav);
        items.push_back({"offset_t", std::to_string(static_cast<int>(seconds * 1000) + 1000), "", ""});
        // The same early return in-process: what the library itself spends before it gives up.
        whisper_full_params past_end = params;
        past_end.offset_ms = static_cast<int>(seconds * 1000) + 1000;
        std::vector<double> route_times;
        std::vector<double> spectrogram_times;
        std::vector<double> own_ms;
        for (int round = 0; round < route_rounds; ++round) {
            double route = 0;
            double spectrogram = 0;
            const bool ran = qw::bench::in_turn(
                round, {[&] {
                            const auto start = Clock::now();
                            const auto res = client.Post("/inference", items);
                            route = std::chrono::duration<double>(Clock::now() - start).count();
                            return res && res->status == 200;
                        },
                        [&] {
                            const auto start = Clock::now();
                            const bool ok = whisper_full(ctx, past_end, samples.data(), int(samples.size())) == 0;
                            spectrogram = std::chrono::duration<double>(Clock::now() - start).count();
                            return ok;
                        }});
            if (!ran) {
                report.missing(label + ": a request past the end failed");
                break;
            }
            route_times.push_back(route * 1000.0);
            spectrogram_times.push_back(spectrogram * 1000.0);
            own_ms.push_back(std::max(0.0, route - spectrogram) * 1000.0);
        }
        const double local = qw::bench::spread(local_times).median;
        std::vector<double> own_share;
        for (double ms : own_ms)
            own_share.push_back((local + ms / 1000.0) / local);

        qw::bench::Report::heads(label + ", per round");
        report.figure("round trip", http_times, "s", "", 3);
        report.figure("in-process whisper_full", local_times, "s", "", 3);
        report.figure("round trip / in-process", ratios, "", "   target <= 1.01", 4);
        report.figure("route with an empty transcription", route_times, "ms", "", 1);
        report.figure("the same in-process (spectrogram)", spectrogram_times, "ms", "", 1);
        report.figure("the route's own cost", own_ms, "ms", "", 1);
        report.figure("(in-process + route's own) / in-process", own_share, "", "", 4);
    }

    whisper_free(ctx);
    engine.signal(SIGINT);
    engine.wait();
    return report.end();
}
