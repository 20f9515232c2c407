// The application's own cost around an engine request: `transcribe` (engine check, WAV
// encoding, multipart body, request, reply reduction) against a bare HTTP POST of the same
// prepared body to the same engine, measured side by side in one run, the order turning each
// round. Target: ratio <= 1.01.
//
// Usage: transcribe_overhead_bench [rounds (9)]
//        transcribe_overhead_bench --short   (one round, without the uncounted first requests)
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
#include "bench_run.h"
#include "core/app_state.h"
#include "core/speech/engine_supervisor.h"
#include "core/speech/transcribe.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// libcurl write callback: it appends each piece of the reply to the string passed as
// CURLOPT_WRITEDATA and returns the full byte count, since returning less would make libcurl abort
// the transfer as a write error.
size_t discard(char* data, size_t size, size_t count, void* sink)
{
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
}

// One POST with nothing around it: a prepared body, a fresh connection, the answer discarded.
bool bare_post(const std::string& url, const std::string& body)
{
    CURL* curl = curl_easy_init();
    // The Content-Type names the multipart boundary, because the body is sent as prepared bytes
    // and not built by libcurl's own form API.
    curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: multipart/form-data; boundary="
                                                      + std::string(qw::MULTIPART_BOUNDARY)).c_str());
    // An empty "Expect:" stops libcurl from adding "Expect: 100-continue" to a large POST, so the
    // body goes out at once instead of waiting for the server's interim reply.
    headers = curl_slist_append(headers, "Expect:");
    std::string sink;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // CURLOPT_POSTFIELDS does not copy the data, so `body` must stay alive until curl_easy_perform
    // returns; the caller's string does.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    long status = 0;
    // A completed transfer with an error status still yields CURLE_OK, so success also requires
    // the HTTP status read below to be 200.
    bool ok = curl_easy_perform(curl) == CURLE_OK;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return ok && status == 200;
}

}  // namespace

int main(int argc, char** argv)
{
    // Line buffering makes each round's row appear as soon as it is printed, even when stdout goes
    // to a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const qw::bench::Run run(argc, argv);
    const int rounds = run.number(0, 9, 1);
    qw::bench::Report report;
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
    // The bare POST goes straight to the engine's /inference endpoint on loopback, past everything
    // `transcribe` does around it.
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/inference";

    // 3 s at 16 kHz is 48,000 samples: a tone of 0.07 radians per sample, with a slow envelope
    // repeating about every 12,566 samples and a peak amplitude of 0.3.
    std::vector<float> samples(3 * 16'000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f) * std::sin(static_cast<float>(i) * 0.0005f);
    // Built once, so every bare POST sends these same bytes and its time holds no encoding work.
    const std::string body = qw::inference_request_body(samples, "de");

    // The engine's first run, not counted.
    if (!run.is_short() && (!qw::transcribe(samples, "de", qw::TranscriptionLength::Dictation) || !bare_post(url, body))) {
        std::fprintf(stderr, "the first requests failed\n");
        return 1;
    }
    std::printf("transcribe_overhead_bench: %d rounds, 3 s of audio, synthetic model (8-token text context)\n"
                "round   transcribe ms   bare POST ms   ratio    load\n",
                rounds);
    std::vector<double> full_ms, bare_ms, pair_ratios;
    // The duration is recorded even when the request fails, and the request's result is passed
    // back so the round can stop.
    auto timed = [](auto request, std::vector<double>& into) {
        const auto start = Clock::now();
        const bool ok = request();
        into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        return ok;
    };
    for (int round = 0; round < rounds; ++round) {
        // The order turns each round, so that drift of the engine's speed hits both sides alike.
        const bool answered = qw::bench::in_turn(
            round, {[&] {
                        return timed(
                            [&] { return qw::transcribe(samples, "de", qw::TranscriptionLength::Dictation).has_value(); },
                            full_ms);
                    },
                    [&] { return timed([&] { return bare_post(url, body); }, bare_ms); }});
        if (!answered) {
            std::fprintf(stderr, "request failed in round %d\n", round + 1);
            return 1;
        }
        // Each ratio pairs the two times of the same round; for example, 101 ms against 100 ms
        // gives 1.01, the target's limit.
        pair_ratios.push_back(full_ms.back() / bare_ms.back());
        std::printf("%5d   %13.2f   %12.2f   %.4f   %s\n", round + 1, full_ms.back(), bare_ms.back(),
                    pair_ratios.back(), qw::bench::load_average().c_str());
    }

    // The application's own work alone, without the engine: encoding, body and reply handling.
    const int own_rounds = run.pick(200, 5);
    std::vector<double> own_ms;
    for (int i = 0; i < own_rounds; ++i) {
        const auto own_start = Clock::now();
        auto built = qw::inference_request_body(samples, "de");
        // A fixed engine reply, so only the parsing is timed, with no request.
        auto reply = qw::read_transcription_reply(R"({"text":" Hallo Welt.\n Wie geht es?\n"})");
        own_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - own_start).count());
        // The same samples and language must give a body of the same length as the prepared one; a
        // difference, or a reply that fails to parse, stops the run.
        if (built.size() != body.size() || !reply) {
            std::fprintf(stderr, "the request body or the reply came out wrong\n");
            return 1;
        }
    }
    std::vector<double> own_share;
    // Own work is expressed against the median bare POST; for example, 0.5 ms against 100 ms gives
    // 0.005.
    const double bare_median = qw::bench::spread(bare_ms).median;
    for (double ms : own_ms)
        own_share.push_back(ms / bare_median);

    qw::bench::Report::heads("per round");
    report.figure("transcribe", full_ms, "ms");
    report.figure("bare POST", bare_ms, "ms");
    report.figure("transcribe / bare POST", pair_ratios, "", "   target <= 1.01", 4);
    qw::bench::Report::heads("own work per request, per run");
    report.figure("own work", own_ms, "ms", "", 3);
    report.figure("own work / median bare POST", own_share, "", "", 5);

    // The engine is stopped under its mutex before the report ends, and the result of the kill is
    // ignored.
    std::lock_guard lock(qw::engine_process().mutex);
    (void)qw::engine_process().process->child.kill_and_wait(std::chrono::seconds(5));
    return report.end();
}
