// CPU use of the whole application at rest: the real quenlo-whisper, started with --autostart
// (panel hidden) on a private desktop, its engine ready and everything settled, measured against
// a process of this benchmark's own that only sleeps 15 ms and 60 ms in two threads (the key
// poll's and the ticker's periods). Both are measured over the same windows, one per round, so
// they share the machine's load. The application's figure is its own process plus its web
// processes; the engine, idle too, is shown apart. The breakdown by thread comes from the
// scheduler's per-thread figures.
//
// Usage: app_idle_cpu_bench [rounds (7)] [seconds per round (20)]
//        app_idle_cpu_bench --short     (one round of 2 s, right after the application is up)
//        app_idle_cpu_bench --sleeper   (the baseline process; started by the benchmark)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "app_at_rest.h"
#include "app_session.h"

namespace {

using namespace qw::bench;

struct Round {
    double sleeper = 0;  // % of one core
    double app = 0;
    double web = 0;
    double engine = 0;
    double passing = 0;  // app and web processes' threads that came or went within the round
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
    std::printf("\nidle, panel hidden: CPU in %% of one core, %d rounds of %lld s, all measured over the same windows\n",
                rounds, static_cast<long long>(duration.count()));
    std::printf("round   sleeper     app     web  app+web   engine   (app+web)/sleeper   passing   load\n");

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
        measured += wall;

        const double percent = 100.0 / wall;
        Round r;
        r.sleeper = spent(sleeper_before, sleeper_after, sleeper_threads) * percent;
        r.app = spent(app_before, app_after, app_threads) * percent;
        r.web = spent(web_before, web_after, web_threads) * percent;
        r.engine = spent(engine_before, engine_after, engine_threads) * percent;
        r.passing = (spent_by_passing_threads(app_before, app_after) + spent_by_passing_threads(web_before, web_after)) *
                    percent;
        results.push_back(r);
        std::printf("%5d  %8.3f %7.3f %7.3f  %7.3f  %7.3f   %8.2f            %7.3f   %s\n", round + 1, r.sleeper, r.app,
                    r.web, r.app + r.web, r.engine, (r.app + r.web) / r.sleeper, r.passing, load_average().c_str());
    }

    auto ratio = [&](auto part) {
        std::vector<double> values;
        for (const Round& r : results)
            values.push_back(part(r) / r.sleeper);
        return values;
    };
    auto percent = [&](auto part) {
        std::vector<double> values;
        for (const Round& r : results)
            values.push_back(part(r));
        return values;
    };
    Report::heads("% of one core, per round");
    report.figure("sleeper", percent([](const Round& r) { return r.sleeper; }), "%", "", 3);
    report.figure("app + web processes", percent([](const Round& r) { return r.app + r.web; }), "%", "", 3);
    report.figure("engine", percent([](const Round& r) { return r.engine; }), "%", "", 3);
    Report::heads("ratio to the sleeper, per round");
    report.figure("app + web processes", ratio([](const Round& r) { return r.app + r.web; }), "", "   target <= 1.5");
    report.figure("app alone", ratio([](const Round& r) { return r.app; }));
    report.figure("web processes", ratio([](const Round& r) { return r.web; }));
    report.figure("engine", ratio([](const Round& r) { return r.engine; }));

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
