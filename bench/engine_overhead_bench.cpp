// What the engine program adds to a transcription: a POST "/inference" round trip (upload,
// decoding, transcription, answer) against whisper_full called in this process with the same
// parameters, the same base-shaped model and the same audio. Runs alternate, so both sides see the
// same machine load; the ratio of the medians is printed. Target: at most 1.01.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "test_support.h"
#include "whisper.h"

namespace {

using namespace qw::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int threads = 4;  // argv[1] may change it
int rounds_short = 7;  // argv[2] and argv[3]: rounds for the 5 s and the 60 s audio
int rounds_long = 3;

// The application's dictation request, with decoding bounded for a random-weight model.
httplib::MultipartFormDataItems request_items(const std::string& wav) {
    return {
        {"file", wav, "diktat.wav", "audio/wav"},      {"response_format", "json", "", ""},
        {"temperature", "0.0", "", ""},                {"language", "de", "", ""},
        {"temperature_inc", "0", "", ""},              {"best_of", "1", "", ""},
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
    p.initial_prompt = "";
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

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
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
    if (argc > 1) {
        threads = std::max(1, std::atoi(argv[1]));
    }
    if (argc > 3) {
        rounds_short = std::max(1, std::atoi(argv[2]));
        rounds_long = std::max(1, std::atoi(argv[3]));
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    whisper_log_set([](enum wsp_ggml_log_level, const char*, void*) {}, nullptr);
    const auto model = synthetic_model(ModelShape::Base);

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

    std::printf("engine overhead (POST /inference round trip / in-process whisper_full), base-shaped model, %d threads\n",
                threads);
    for (const auto& [seconds, rounds] : std::vector<std::pair<double, int>>{{5.0, rounds_short}, {60.0, rounds_long}}) {
        const std::vector<float> audio = speech_like(seconds);
        const std::string wav = wav_image(audio);
        const std::vector<float> samples = quantised(audio);

        auto http_once = [&](std::string* text) {
            const auto start = Clock::now();
            const auto res = client.Post("/inference", request_items(wav));
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            if (!res || res->status != 200) {
                std::fprintf(stderr, "request failed\n");
                std::exit(1);
            }
            if (text) {
                *text = nlohmann::json::parse(res->body)["text"];
            }
            return elapsed;
        };
        auto local_once = [&] {
            const auto start = Clock::now();
            if (whisper_full(ctx, params, samples.data(), static_cast<int>(samples.size())) != 0) {
                std::fprintf(stderr, "whisper_full failed\n");
                std::exit(1);
            }
            return std::chrono::duration<double>(Clock::now() - start).count();
        };

        // Warm both sides and check they really do the same work.
        std::string http_text;
        http_once(&http_text);
        local_once();
        // The engine's JSON replaces invalid UTF-8; compare in that form.
        const std::string local_text =
            nlohmann::json::parse(nlohmann::json(in_process_text(ctx)).dump(-1, ' ', false,
                                                                             nlohmann::json::error_handler_t::replace))
                .get<std::string>();
        const bool same = http_text == local_text;
        if (!same) {
            std::fprintf(stderr, "engine: %s\nin-process: %s\n", http_text.c_str(), local_text.c_str());
        }

        std::vector<double> http_times;
        std::vector<double> local_times;
        for (int i = 0; i < rounds; ++i) {
            http_times.push_back(http_once(nullptr));
            local_times.push_back(local_once());
        }
        const double http = median(http_times);
        const double local = median(local_times);
        std::string each;
        for (size_t i = 0; i < http_times.size(); ++i) {
            char pair[64];
            std::snprintf(pair, sizeof pair, " %.2f/%.2f", http_times[i], local_times[i]);
            each += pair;
        }
        std::printf("  %4.0f s audio, each round (round trip/in-process, s):%s\n", seconds, each.c_str());
        std::printf("  %4.0f s audio: round trip %.3f s, in-process %.3f s, ratio %.4f (same transcript: %s)\n",
                    seconds, http, local, http / local, same ? "yes" : "NO");

        // The route's own cost, free of the transcription's noise on a busy machine: the same upload
        // with an offset past the end, so the library returns after its spectrogram. An upper bound
        // (the spectrogram is counted in-process too).
        auto items = request_items(wav);
        items.push_back({"offset_t", std::to_string(static_cast<int>(seconds * 1000) + 1000), "", ""});
        std::vector<double> route_times;
        for (int i = 0; i < 15; ++i) {
            const auto start = Clock::now();
            const auto res = client.Post("/inference", items);
            route_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            if (!res || res->status != 200) {
                std::fprintf(stderr, "request failed\n");
                return 1;
            }
        }
        // The same early return in-process: what the library itself spends before it gives up.
        whisper_full_params past_end = params;
        past_end.offset_ms = static_cast<int>(seconds * 1000) + 1000;
        std::vector<double> spectrogram_times;
        for (int i = 0; i < 15; ++i) {
            const auto start = Clock::now();
            whisper_full(ctx, past_end, samples.data(), static_cast<int>(samples.size()));
            spectrogram_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        const double route = median(route_times);
        const double spectrogram = median(spectrogram_times);
        const double own = std::max(0.0, route - spectrogram);
        std::printf("  %4.0f s audio: route with an empty transcription %.1f ms, in-process %.1f ms; the route's own"
                    " %.1f ms make %.4f of the in-process time\n",
                    seconds, route * 1000.0, spectrogram * 1000.0, own * 1000.0, (local + own) / local);
    }

    whisper_free(ctx);
    engine.signal(SIGINT);
    engine.wait();
    return 0;
}
