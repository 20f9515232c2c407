// CPU use of the push-to-talk poll thread inside the running application at rest (no key down,
// panel hidden, engine ready), against a thread that only sleeps 15 ms in a process of the
// benchmark's own; the ticker thread against a thread that only sleeps 60 ms; and next to them
// the whole application (its process and its web processes) against that two-thread sleeper.
// All of it measured over the same windows, one per round, so each ratio shares the machine's
// load. Thread figures are the scheduler's per-thread nanoseconds and wake-ups; the processes'
// come from their CPU clocks.
//
// The threads are found by the names the application gives them (core/thread_names.h).
//
// Usage: idle_cpu_bench [rounds (7)] [seconds per round (20)]
//        idle_cpu_bench --short     (one round of 2 s, right after the application is up)
//        idle_cpu_bench --sleeper   (the baseline process; started by the benchmark)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "app_at_rest.h"
#include "app_session.h"

namespace {

using namespace qw::bench;

struct Round {
    ThreadSpan poll;
    ThreadSpan sleep_poll;
    ThreadSpan ticker;
    ThreadSpan sleep_tick;
    double app = 0;      // seconds, application and web processes
    double sleeper = 0;  // seconds, the whole sleeper process
    double wall = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], SLEEPER_FLAG) == 0)
        sleep_forever();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const Run run(argc, argv);
    const int rounds = run.number(0, 7, 1);
    const auto duration = std::chrono::seconds(run.number(1, 20, 2));
    Report report;

    AppAtRest rest(AppAtRest::Sleeper::Started, run.pick(SETTLE, SHORT_SETTLE));
    if (!rest.error.empty()) {
        std::fprintf(stderr, "%s\n", rest.error.c_str());
        return 1;
    }

    std::printf("the application at rest: its threads \"%s\" and \"%s\" against a sleeper's \"%s\" and \"%s\",\n"
                "and the application with its web processes against the whole sleeper; %d rounds of %lld s\n",
                std::string(APP_KEY_POLL_THREAD).c_str(), std::string(APP_TICK_THREAD).c_str(), SLEEPER_KEY_POLL_THREAD,
                SLEEPER_TICK_THREAD, rounds,
                static_cast<long long>(duration.count()));
    std::printf("round   %% of one core: poll  sleep-15   ticker  sleep-60   app+web  sleeper   "
                "wake-ups/s: poll sleep-15   load\n");

    std::vector<Round> results;
    for (int round = 0; round < rounds; ++round) {
        const Parts parts = parts_of(rest.app());
        std::vector<pid_t> app_group{rest.app()};
        app_group.insert(app_group.end(), parts.web.begin(), parts.web.end());
        const Reading sleeper_before = read_group({rest.sleeper()});
        const Reading app_before = read_group(app_group);
        const auto wall_before = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(duration);
        const Reading sleeper_after = read_group({rest.sleeper()});
        const Reading app_after = read_group(app_group);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
        if (!rest.app_running()) {
            std::fprintf(stderr, "the application ended during the measurement\n");
            return 1;
        }
        const auto poll = thread_span(app_before, app_after, APP_KEY_POLL_THREAD);
        const auto ticker = thread_span(app_before, app_after, APP_TICK_THREAD);
        const auto sleep_poll = thread_span(sleeper_before, sleeper_after, SLEEPER_KEY_POLL_THREAD);
        const auto sleep_tick = thread_span(sleeper_before, sleeper_after, SLEEPER_TICK_THREAD);
        if (!poll || !ticker || !sleep_poll || !sleep_tick) {
            std::fprintf(stderr, "round %d: a thread to measure was not found, or more than one has its name\n",
                         round + 1);
            return 1;
        }
        ThreadTotals unused;
        Round r{*poll, *sleep_poll, *ticker, *sleep_tick, spent(app_before, app_after, unused),
                spent(sleeper_before, sleeper_after, unused), wall};
        results.push_back(r);
        const double percent = 100.0 / wall;
        std::printf("%5d   %19.3f %9.3f %8.3f %9.3f %9.3f %8.3f   %16.1f %8.1f   %s\n", round + 1,
                    r.poll.seconds * percent, r.sleep_poll.seconds * percent, r.ticker.seconds * percent,
                    r.sleep_tick.seconds * percent, r.app * percent, r.sleeper * percent, r.poll.runs / wall,
                    r.sleep_poll.runs / wall, load_average().c_str());
    }

    auto per_round = [&](auto figure) {
        std::vector<double> values;
        for (const Round& r : results)
            values.push_back(figure(r));
        return values;
    };
    const double percent = 100.0;
    Report::heads("% of one core, per round");
    report.figure("poll thread", per_round([&](const Round& r) { return r.poll.seconds / r.wall * percent; }), "%", "", 3);
    report.figure("sleep-15ms", per_round([&](const Round& r) { return r.sleep_poll.seconds / r.wall * percent; }), "%",
                  "", 3);
    report.figure("ticker", per_round([&](const Round& r) { return r.ticker.seconds / r.wall * percent; }), "%", "", 3);
    report.figure("sleep-60ms", per_round([&](const Round& r) { return r.sleep_tick.seconds / r.wall * percent; }), "%",
                  "", 3);
    report.figure("app + web processes", per_round([&](const Round& r) { return r.app / r.wall * percent; }), "%", "", 3);
    report.figure("sleeper", per_round([&](const Round& r) { return r.sleeper / r.wall * percent; }), "%", "", 3);
    Report::heads("ratio, per round (same window)");
    report.figure("poll thread / sleep-15ms", per_round([](const Round& r) { return r.poll.seconds / r.sleep_poll.seconds; }));
    report.figure("ticker / sleep-60ms", per_round([](const Round& r) { return r.ticker.seconds / r.sleep_tick.seconds; }));
    report.figure("app + web / sleeper", per_round([](const Round& r) { return r.app / r.sleeper; }), "",
                  "   target <= 1.5");
    report.figure("poll wake-ups / sleep-15ms's", per_round([](const Round& r) { return r.poll.runs / r.sleep_poll.runs; }));
    return report.end();
}
