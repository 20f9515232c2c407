// The application's own cost around an engine request: `transcribe` (engine check, WAV
// encoding, multipart body, request, reply reduction) against a bare HTTP POST of the same
// prepared body to the same engine, measured side by side in one run. Target: ratio <= 1.01.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../app/core/tests/short_context_model.h"
#include "core/app_state.h"
#include "core/engine_supervisor.h"
#include "core/transcribe.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

size_t discard(char* data, size_t size, size_t count, void* sink)
{
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
}

// One POST with nothing around it: a prepared body, a fresh connection, the answer discarded.
bool bare_post(const std::string& url, const std::string& body)
{
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: multipart/form-data; boundary="
                                                      + std::string(qw::MULTIPART_BOUNDARY)).c_str());
    headers = curl_slist_append(headers, "Expect:");
    std::string sink;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    long status = 0;
    bool ok = curl_easy_perform(curl) == CURLE_OK;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return ok && status == 200;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    qw::test::TempDir data;
    ::setenv("APPDATA", data.path().c_str(), 1);
    qw::publish_app_state(std::make_unique<qw::AppState>());
    qw::set_engine_dir(std::filesystem::path(QW_BIN_DIR));
    std::filesystem::create_directories(qw::model_path().parent_path());
    std::filesystem::copy_file(qw::test::short_context_model(8), qw::model_path());

    auto started = qw::ensure_engine();
    if (!started) {
        std::fprintf(stderr, "engine did not start: %s\n", started.error().c_str());
        return 1;
    }
    std::uint16_t port = 0;
    {
        std::lock_guard lock(qw::engine_process().mutex);
        port = qw::engine_process().process->port;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/inference";

    std::vector<float> samples(3 * 16'000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f) * std::sin(static_cast<float>(i) * 0.0005f);
    const std::string body = qw::inference_request_body(samples, "de");

    (void)qw::transcribe(samples, "de", qw::TranscriptionLength::Dictation);  // the engine's first run
    std::vector<double> full_ms, bare_ms, pair_ratios;
    for (int round = 0; round < rounds; ++round) {
        // Alternate the order so that drift of the engine's speed hits both sides alike.
        for (int side = 0; side < 2; ++side) {
            const bool full = (round + side) % 2 == 0;
            auto start = Clock::now();
            bool ok = full ? qw::transcribe(samples, "de", qw::TranscriptionLength::Dictation).has_value() : bare_post(url, body);
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (!ok) {
                std::fprintf(stderr, "request failed in round %d\n", round);
                return 1;
            }
            (full ? full_ms : bare_ms).push_back(ms);
        }
        pair_ratios.push_back(full_ms.back() / bare_ms.back());
    }
    double full_sum = 0, bare_sum = 0;
    for (double v : full_ms)
        full_sum += v;
    for (double v : bare_ms)
        bare_sum += v;

    // The application's own work alone, without the engine: encoding, body and reply handling.
    auto own_start = Clock::now();
    constexpr int own_rounds = 200;
    for (int i = 0; i < own_rounds; ++i) {
        auto built = qw::inference_request_body(samples, "de");
        auto reply = qw::read_transcription_reply(R"({"text":" Hallo Welt.\n Wie geht es?\n"})");
        if (built.size() != body.size() || !reply)
            return 1;
    }
    double own_ms = std::chrono::duration<double, std::milli>(Clock::now() - own_start).count() / own_rounds;

    std::printf("transcribe_overhead_bench: %d rounds, 3 s of audio, synthetic model (8-token text context)\n", rounds);
    std::printf("  transcribe   median %9.2f ms   mean %9.2f ms\n", median(full_ms), full_sum / rounds);
    std::printf("  bare POST    median %9.2f ms   mean %9.2f ms\n", median(bare_ms), bare_sum / rounds);
    std::printf("  fastest: transcribe %.2f ms, bare POST %.2f ms, ratio %.4f\n",
                *std::min_element(full_ms.begin(), full_ms.end()), *std::min_element(bare_ms.begin(), bare_ms.end()),
                *std::min_element(full_ms.begin(), full_ms.end()) / *std::min_element(bare_ms.begin(), bare_ms.end()));
    std::printf("  median of the side-by-side ratios %.4f (target <= 1.01); ratio of medians %.4f, of means %.4f\n",
                median(pair_ratios), median(full_ms) / median(bare_ms), full_sum / bare_sum);
    std::printf("  own work per request (WAV, body, reply) %.3f ms = %.5f of the bare POST's median\n", own_ms,
                own_ms / median(bare_ms));

    std::lock_guard lock(qw::engine_process().mutex);
    (void)qw::engine_process().process->child.kill_and_wait(qw::test::patience);
    return 0;
}
