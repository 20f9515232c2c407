// CPU use of the application at rest: the real quenlo-whisper, started with --autostart (panel
// hidden) on a private desktop, its engine ready and everything settled, against a process of this
// benchmark's own that only sleeps 15 ms and 60 ms in two threads (the key poll's and the ticker's
// periods). Measured over the same windows, one per round, so every ratio shares the machine's
// load:
//   - the whole application (its process and its web processes) against the whole sleeper, the
//     application alone, its web processes and the idle engine beside it;
//   - the push-to-talk poll thread against the sleeper's 15 ms thread (time and wake-ups), and
//     the ticker thread against its 60 ms thread.
// Processes' figures come from their CPU clocks; threads' from the scheduler's per-thread
// nanoseconds and wake-ups. The threads are found by the names the application gives them
// (core/thread_names.h).
//
// Usage: idle_cpu_bench [rounds (7)] [seconds per round (20)]
//        idle_cpu_bench --short     (one round of 2 s, right after the application is up)
//        idle_cpu_bench --sleeper   (the baseline process; started by the benchmark)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app_at_rest.h"
#include "app_session.h"

namespace {

using namespace qw::bench;

// Seconds over one round's window.
struct Round {
    double wall = 0;
    double sleeper = 0;  // the whole sleeper process
    double app = 0;      // the application's own process
    double web = 0;      // its web processes
    double engine = 0;
    double passing = 0;  // app and web processes' threads that came or went within the round
    ThreadSpan poll;
    ThreadSpan sleep_poll;
    ThreadSpan ticker;
    ThreadSpan sleep_tick;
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

    const Parts first = parts_of(rest.app());
    std::printf("application %d; web processes:", rest.app());
    for (pid_t pid : first.web)
        std::printf(" %d %s", pid, process_name(pid).c_str());
    std::printf("; engine:");
    for (pid_t pid : first.engine)
        std::printf(" %d", pid);
    std::printf("\nidle, panel hidden: %d rounds of %lld s, all measured over the same windows; its threads \"%s\" "
                "and \"%s\" against the sleeper's \"%s\" and \"%s\"\n",
                rounds, static_cast<long long>(duration.count()), std::string(APP_KEY_POLL_THREAD).c_str(),
                std::string(APP_TICK_THREAD).c_str(), SLEEPER_KEY_POLL_THREAD, SLEEPER_TICK_THREAD);
    std::printf("per round, %% of one core                                                        wake-ups/s\n");
    std::printf("round  sleeper     app     web  app+web   engine     poll sleep-15   ticker sleep-60     poll sleep-15"
                "  passing   load\n");

    std::vector<Round> results;
    ThreadTotals sleeper_threads;
    ThreadTotals app_threads;
    ThreadTotals web_threads;
    ThreadTotals engine_threads;
    double measured = 0;
    for (int round = 0; round < rounds; ++round) {
        const Parts parts = parts_of(rest.app());
        const Reading sleeper_before = read_group({rest.sleeper()});
        const Reading app_before = read_group({rest.app()});
        const Reading web_before = read_group(parts.web);
        const Reading engine_before = read_group(parts.engine);
        const auto wall_before = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(duration);
        const Reading sleeper_after = read_group({rest.sleeper()});
        const Reading app_after = read_group({rest.app()});
        const Reading web_after = read_group(parts.web);
        const Reading engine_after = read_group(parts.engine);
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
        measured += wall;

        Round r{.wall = wall,
                .sleeper = spent(sleeper_before, sleeper_after, sleeper_threads),
                .app = spent(app_before, app_after, app_threads),
                .web = spent(web_before, web_after, web_threads),
                .engine = spent(engine_before, engine_after, engine_threads),
                .passing = spent_by_passing_threads(app_before, app_after) +
                           spent_by_passing_threads(web_before, web_after),
                .poll = *poll,
                .sleep_poll = *sleep_poll,
                .ticker = *ticker,
                .sleep_tick = *sleep_tick};
        results.push_back(r);
        const double percent = 100.0 / wall;
        std::printf("%5d  %7.3f %7.3f %7.3f  %7.3f  %7.3f  %7.3f  %7.3f  %7.3f  %7.3f  %7.1f  %7.1f  %7.3f   %s\n",
                    round + 1, r.sleeper * percent, r.app * percent, r.web * percent, (r.app + r.web) * percent,
                    r.engine * percent, r.poll.seconds * percent, r.sleep_poll.seconds * percent,
                    r.ticker.seconds * percent, r.sleep_tick.seconds * percent, r.poll.runs / wall,
                    r.sleep_poll.runs / wall, r.passing * percent, load_average().c_str());
    }

    auto per_round = [&](auto figure) {
        std::vector<double> values;
        for (const Round& r : results)
            values.push_back(figure(r));
        return values;
    };
    auto share = [&](auto seconds) { return per_round([&](const Round& r) { return seconds(r) / r.wall * 100.0; }); };
    Report::heads("% of one core, per round");
    report.figure("sleeper", share([](const Round& r) { return r.sleeper; }), "%", "", 3);
    report.figure("app + web processes", share([](const Round& r) { return r.app + r.web; }), "%", "", 3);
    report.figure("engine", share([](const Round& r) { return r.engine; }), "%", "", 3);
    report.figure("poll thread", share([](const Round& r) { return r.poll.seconds; }), "%", "", 3);
    report.figure("sleep-15ms", share([](const Round& r) { return r.sleep_poll.seconds; }), "%", "", 3);
    report.figure("ticker", share([](const Round& r) { return r.ticker.seconds; }), "%", "", 3);
    report.figure("sleep-60ms", share([](const Round& r) { return r.sleep_tick.seconds; }), "%", "", 3);
    Report::heads("ratio, per round (same window)");
    report.figure("app + web / sleeper", per_round([](const Round& r) { return (r.app + r.web) / r.sleeper; }), "",
                  "   target <= 1.5");
    report.figure("app alone / sleeper", per_round([](const Round& r) { return r.app / r.sleeper; }));
    report.figure("web processes / sleeper", per_round([](const Round& r) { return r.web / r.sleeper; }));
    report.figure("engine / sleeper", per_round([](const Round& r) { return r.engine / r.sleeper; }));
    report.figure("poll thread / sleep-15ms", per_round([](const Round& r) { return r.poll.seconds / r.sleep_poll.seconds; }));
    report.figure("ticker / sleep-60ms", per_round([](const Round& r) { return r.ticker.seconds / r.sleep_tick.seconds; }));
    report.figure("poll wake-ups / sleep-15ms's", per_round([](const Round& r) { return r.poll.runs / r.sleep_poll.runs; }));

    std::printf("\n(passing: %% of one core spent by threads of the app and web processes that began or ended within\n"
                "the round, which the breakdown below leaves out)\n");
    std::printf("\nby thread, all rounds (scheduler time; threads that ended within a round are left out):\n"
                "  name                 thread  %% of one core  on a CPU per s\n");
    print_threads("sleeper", sleeper_threads, measured);
    print_threads("app", app_threads, measured);
    print_threads("web processes", web_threads, measured);
    print_threads("engine", engine_threads, measured);
    return report.end();
}
