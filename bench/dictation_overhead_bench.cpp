// The application's own cost of a dictation: from the release of the push-to-talk key to the
// synthetic Ctrl+V, minus the time the engine spent transcribing. Measured on the private
// desktop of the end-to-end tests (Xvfb, PulseAudio, real engine with a synthetic model, a GTK
// entry as the focused application). Both key events are taken from the X server's own
// timestamps as the focused window receives them; the transcription is timed around the real
// request. Prints every run, then median and worst against the target of 80 ms (which includes
// the fixed 60 ms between setting the clipboard and pressing the keys).
#include <cstdio>

#if !__has_include("core/tests/desktop_session.h")
// Built without the desktop application (QW_BUILD_APP off): there is nothing to measure.
int main()
{
    std::puts("dictation_overhead_bench needs the desktop application build");
    return 0;
}
#else

#include <algorithm>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "core/tests/desktop_session.h"
#include "core/worker_services.h"

namespace {

using namespace std::chrono_literals;
using qw::e2e::DesktopSession;
using qw::e2e::wait_until;

constexpr int RUNS = 8;
constexpr double TARGET_MS = 80.0;
constexpr double BUILT_IN_WAIT_MS = 60.0;

std::mutex timing_mutex;
std::vector<double> transcribe_ms;  // guarded by timing_mutex, one per transcription
std::vector<double> paste_start_ms;  // guarded by timing_mutex: monotonic clock, like the X server's

// X server time (ms) of the last event of this kind for this key, after `from_line` lines.
std::optional<std::uint64_t> key_event_time(const std::string& log, const std::string& kind, const std::string& key,
                                            std::size_t from_line)
{
    std::istringstream lines(log);
    std::string line;
    std::optional<std::uint64_t> found;
    for (std::size_t number = 0; std::getline(lines, line); ++number) {
        if (number < from_line)
            continue;
        std::istringstream fields(line);
        std::string event_kind, name;
        std::uint64_t time = 0;
        if (fields >> event_kind >> name >> time && event_kind == kind && name == key)
            found = time;
    }
    return found;
}

std::size_t line_count(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

int main()
{
    qw::WorkerServices services = qw::default_worker_services();
    auto real_transcribe = services.transcribe;
    services.transcribe = [real_transcribe](std::span<const float> samples, std::string_view language,
                                            qw::TranscriptionLength length) {
        const auto start = std::chrono::steady_clock::now();
        auto result = real_transcribe(samples, language, length);
        const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
        std::lock_guard lock(timing_mutex);
        transcribe_ms.push_back(spent.count());
        return result;
    };
    auto real_paste = services.paste_text;
    services.paste_text = [real_paste](std::string_view text) {
        const std::chrono::duration<double, std::milli> now = std::chrono::steady_clock::now().time_since_epoch();
        {
            std::lock_guard lock(timing_mutex);
            paste_start_ms.push_back(now.count());
        }
        real_paste(text);
    };

    DesktopSession& session = DesktopSession::get(std::move(services));
    if (!session.error.empty()) {
        std::fprintf(stderr, "desktop could not be set up: %s\n", session.error.c_str());
        return 1;
    }
    {
        std::lock_guard lock(timing_mutex);
        transcribe_ms.clear();  // the warm-up
    }

    std::vector<double> overheads;
    const auto speech = session.speech("Hallo, das ist ein Test.");
    // Xvfb stamps events with the monotonic clock in ms, the same clock as steady_clock here, so
    // the start of the paste can be placed between the two key events.
    std::printf("run  release->Ctrl+V  transcribe  overhead  (before paste  paste->Ctrl+V)  ms\n");
    for (int run = 0; run < RUNS; ++run) {
        if (!session.settle()) {
            std::fprintf(stderr, "the application did not come to rest\n");
            return 1;
        }
        const std::size_t keys_before = line_count(qw::test::read_file(session.key_log()));
        std::size_t transcriptions_before = 0;
        {
            std::lock_guard lock(timing_mutex);
            transcriptions_before = transcribe_ms.size();
        }
        const std::string entry_before = session.entry_text();

        if (!session.key("keydown", "Control_R") || !wait_until([&] { return session.recording(); }, 10s) ||
            !session.say(speech) || !session.key("keyup", "Control_R")) {
            std::fprintf(stderr, "run %d: the key or the microphone failed\n", run);
            return 1;
        }
        // Done when the text arrived or the worker had nothing to paste.
        const bool settled = wait_until(
            [&] {
                std::lock_guard lock(timing_mutex);
                return transcribe_ms.size() > transcriptions_before && !session.state().busy.load();
            },
            240s);
        (void)wait_until([&] { return session.entry_text() != entry_before; }, 2s);
        const std::string keys = qw::test::read_file(session.key_log());
        const auto released = key_event_time(keys, "release", "Control_R", keys_before);
        const auto pasted = key_event_time(keys, "press", "v", keys_before);
        double transcription = 0;
        double paste_start = 0;
        {
            std::lock_guard lock(timing_mutex);
            if (transcribe_ms.size() > transcriptions_before)
                transcription = transcribe_ms.back();
            if (!paste_start_ms.empty())
                paste_start = paste_start_ms.back();
        }
        if (!settled || !released || !pasted) {
            std::printf("%3d  no paste (the random model gave no usable text)\n", run);
            continue;
        }
        const double total = static_cast<double>(*pasted - *released);
        const double overhead = total - transcription;
        overheads.push_back(overhead);
        const double paste_to_keys = static_cast<double>(*pasted) - paste_start;
        std::printf("%3d  %15.0f  %10.1f  %8.1f  (%11.1f  %13.1f)\n", run, total, transcription, overhead,
                    overhead - paste_to_keys, paste_to_keys);
    }
    if (overheads.empty()) {
        std::fprintf(stderr, "no run pasted anything\n");
        return 1;
    }
    std::sort(overheads.begin(), overheads.end());
    const double median = overheads[overheads.size() / 2];
    const double worst = overheads.back();
    std::printf("\noverhead median %.1f ms, worst %.1f ms over %zu runs (X timestamps have 1 ms steps)\n", median,
                worst, overheads.size());
    std::printf("median / target (%.0f ms): %.2f   worst / target: %.2f\n", TARGET_MS, median / TARGET_MS,
                worst / TARGET_MS);
    std::printf("median / built-in 60 ms wait: %.2f\n", median / BUILT_IN_WAIT_MS);
    qw::e2e::DesktopSession::end();
    return 0;
}

#endif
