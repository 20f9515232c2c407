// The application's own cost of a dictation: from the release of the push-to-talk key to the
// synthetic Ctrl+V, minus the time the engine spent transcribing. Measured on the private
// desktop of the end-to-end tests (Xvfb, PulseAudio, real engine with a synthetic model, a GTK
// entry as the focused application). Both key events are taken from the X server's own
// timestamps as the focused window receives them; the transcription is timed around the real
// request. The first runs are warm-up (the first dictation of a process opens the microphone,
// loads the cues and fills caches): they are printed, marked, and left out of the figures. Then
// every measured run with the machine's load, and the median with min - max of each part, against
// the target of 80 ms (which includes the fixed 60 ms between setting the clipboard and pressing
// the keys).
//
// Usage: dictation_overhead_bench [measured runs (8)] [warm-up runs (2)]
//        dictation_overhead_bench --short   (one measured run, no warm-up)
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
#include <cstdlib>
#include <mutex>
#include <string>
#include <optional>
#include <sstream>
#include <vector>

#include "core/dictation/worker_services.h"
#include "core/tests/desktop_session.h"
#include "bench_run.h"

namespace {

using namespace std::chrono_literals;
using qw::e2e::DesktopSession;
using qw::test::eventually;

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

using qw::bench::load_average;

// The parts of one run, in ms.
struct Run {
    double total = 0;
    double transcription = 0;
    double overhead = 0;
    double before_paste = 0;
    double paste_to_keys = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const qw::bench::Run run_options(argc, argv);
    const int runs = run_options.number(0, 8, 1);
    const int warm_up_runs = run_options.number(1, 2, 0, 0);
    qw::bench::Report report;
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

    std::vector<Run> measured;
    const auto speech = session.speech("Hallo, das ist ein Test.");
    // Xvfb stamps events with the monotonic clock in ms, the same clock as steady_clock here, so
    // the start of the paste can be placed between the two key events.
    std::printf("run      release->Ctrl+V  transcribe  overhead  (before paste  paste->Ctrl+V)  ms   load\n");
    for (int run = 0; run < warm_up_runs + runs; ++run) {
        const bool warm_up = run < warm_up_runs;
        if (!session.settle()) {
            std::fprintf(stderr, "the application did not come to rest\n");
            return 1;
        }
        const std::size_t keys_before = line_count(qw::test::read_file(session.key_log()));
        std::size_t transcriptions_before = 0;
        std::size_t pastes_before = 0;
        {
            std::lock_guard lock(timing_mutex);
            transcriptions_before = transcribe_ms.size();
            pastes_before = paste_start_ms.size();
        }
        const std::string entry_before = session.entry_text();

        if (!session.key("keydown", "Control_R") || !eventually([&] { return session.recording(); }) ||
            !session.say(speech) || !session.key("keyup", "Control_R")) {
            std::fprintf(stderr, "run %d: the key or the microphone failed\n", run);
            return 1;
        }
        // Done when the text arrived or the worker had nothing to paste.
        const bool settled = eventually([&] {
                std::lock_guard lock(timing_mutex);
                return transcribe_ms.size() > transcriptions_before && !session.state().busy.load();
            });
        bool worker_pasted = false;
        {
            std::lock_guard lock(timing_mutex);
            worker_pasted = paste_start_ms.size() > pastes_before;
        }
        if (worker_pasted)
            (void)eventually([&] { return session.entry_text() != entry_before; });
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
        const std::string label = warm_up ? std::to_string(run + 1) + " warm" : std::to_string(run + 1 - warm_up_runs);
        if (!settled || !released || !pasted) {
            std::printf("%-7s  no paste (the random model gave no usable text)\n", label.c_str());
            continue;
        }
        Run r;
        r.total = static_cast<double>(*pasted - *released);
        r.transcription = transcription;
        r.overhead = r.total - transcription;
        r.paste_to_keys = static_cast<double>(*pasted) - paste_start;
        r.before_paste = r.overhead - r.paste_to_keys;
        if (!warm_up)
            measured.push_back(r);
        std::printf("%-7s  %15.0f  %10.1f  %8.1f  (%11.1f  %13.1f)      %s\n", label.c_str(), r.total,
                    r.transcription, r.overhead, r.before_paste, r.paste_to_keys, load_average().c_str());
    }
    if (measured.empty()) {
        std::fprintf(stderr, "no measured run pasted anything\n");
        return 1;
    }
    auto part = [&](double Run::*field) {
        std::vector<double> values;
        for (const Run& r : measured)
            values.push_back(r.*field);
        return values;
    };
    auto divided = [](std::vector<double> values, double by) {
        for (double& value : values)
            value /= by;
        return values;
    };
    qw::bench::Report::heads(std::to_string(measured.size()) + " measured runs (the " + std::to_string(warm_up_runs) +
                             " warm-up runs left out)");
    std::printf("  (X timestamps have 1 ms steps)\n");
    report.figure("release -> Ctrl+V", part(&Run::total), "ms", "", 1);
    report.figure("transcription", part(&Run::transcription), "ms", "", 1);
    report.figure("overhead", part(&Run::overhead), "ms", "", 1);
    report.figure("  before the paste", part(&Run::before_paste), "ms", "", 1);
    report.figure("  paste -> Ctrl+V", part(&Run::paste_to_keys), "ms", "", 1);
    report.figure("overhead / target (80 ms)", divided(part(&Run::overhead), TARGET_MS));
    report.figure("overhead / built-in 60 ms wait", divided(part(&Run::overhead), BUILT_IN_WAIT_MS));
    qw::e2e::DesktopSession::end();
    return report.end();
}

#endif
