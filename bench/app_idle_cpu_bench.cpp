// CPU use of the whole application at rest: the real quenlo-whisper, started with --autostart
// (panel hidden) on a private desktop, its engine ready and everything settled, measured against
// a process of this benchmark's own that only sleeps 15 ms and 60 ms in two threads (the key
// poll's and the ticker's periods). Both are measured over the same windows, one per round, so
// they share the machine's load. The application's figure is its own process plus its web
// processes; the engine, idle too, is shown apart. CPU time is utime + stime of
// /proc/<pid>/stat (clock ticks, but it keeps the time of threads that ended: WebKit's come and
// go); the breakdown by thread comes from the scheduler's per-thread nanoseconds.
//
// Usage: app_idle_cpu_bench [rounds (7)] [seconds per round (20)]
//        app_idle_cpu_bench --sleeper   (the baseline process; started by the benchmark)
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app_session.h"
#include "process_figures.h"

namespace {

using namespace std::chrono_literals;
using qw::bench::Spread;

constexpr auto KEY_POLL = 15ms;
constexpr auto TICK = 60ms;
// After the engine is ready the pages still settle (first garbage collections, caches).
constexpr auto SETTLE = 20s;

[[noreturn]] void sleep_forever()
{
    std::thread key_poll([] {
        pthread_setname_np(pthread_self(), "sleep-15ms");
        for (;;)
            std::this_thread::sleep_for(KEY_POLL);
    });
    pthread_setname_np(pthread_self(), "sleep-60ms");
    for (;;)
        std::this_thread::sleep_for(TICK);
}

// The processes of the application at one moment.
struct Parts {
    std::vector<pid_t> web;     // WebKit's processes and anything else below the application
    std::vector<pid_t> engine;  // the engine and its wrapper
};

Parts parts_of(pid_t app)
{
    Parts parts;
    for (pid_t pid : qw::bench::descendants(app)) {
        if (qw::bench::process_name(pid).starts_with("quenlo-whisper"))
            parts.engine.push_back(pid);
        else
            parts.web.push_back(pid);
    }
    return parts;
}

// What one round keeps of a group of processes: CPU seconds by process (utime + stime) and, by
// thread, the scheduler's seconds and wake-ups.
struct Reading {
    std::map<pid_t, double> processes;
    std::map<std::pair<pid_t, pid_t>, qw::bench::ThreadTime> threads;
};

Reading read_group(const std::vector<pid_t>& pids)
{
    Reading reading;
    for (pid_t pid : pids) {
        reading.processes[pid] = qw::bench::stat_cpu_seconds(pid);
        for (const auto& [tid, time] : qw::bench::thread_times(pid))
            reading.threads[{pid, tid}] = time;
    }
    return reading;
}

// A group's threads over all rounds, by thread.
struct ThreadTotal {
    std::string name;
    double seconds = 0;
    double runs = 0;
};
using ThreadTotals = std::map<std::pair<pid_t, pid_t>, ThreadTotal>;

// Seconds the group's processes spent between two readings (processes present in both), and the
// threads' share added to the totals.
double spent(const Reading& before, const Reading& after, ThreadTotals& totals)
{
    double seconds = 0;
    for (const auto& [pid, value] : after.processes)
        if (auto found = before.processes.find(pid); found != before.processes.end())
            seconds += value - found->second;
    for (const auto& [key, time] : after.threads) {
        auto found = before.threads.find(key);
        if (found == before.threads.end())
            continue;
        ThreadTotal& total = totals[key];
        total.name = time.name;
        total.seconds += time.seconds - found->second.seconds;
        total.runs += double(time.runs - found->second.runs);
    }
    return seconds;
}

void print_threads(const char* what, const ThreadTotals& totals, double wall)
{
    std::vector<std::pair<double, std::string>> lines;
    for (const auto& [key, total] : totals) {
        const double share = total.seconds / wall * 100.0;
        if (share < 0.001)
            continue;
        char line[160];
        std::snprintf(line, sizeof line, "    %-16s %7d %8.3f %8.1f", total.name.c_str(), key.second, share,
                      total.runs / wall);
        lines.emplace_back(share, line);
    }
    std::sort(lines.rbegin(), lines.rend());
    std::printf("  %s\n", what);
    for (std::size_t i = 0; i < lines.size() && i < 8; ++i)
        std::printf("%s\n", lines[i].second.c_str());
}

struct Round {
    double sleeper = 0;  // % of one core
    double app = 0;
    double web = 0;
    double engine = 0;
};

void print_spread(const char* what, const std::vector<double>& values, const char* note = "")
{
    const Spread s = qw::bench::spread(values);
    std::printf("  %-24s %7.2f   %.2f - %.2f%s\n", what, s.median, s.min, s.max, note);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--sleeper") == 0)
        sleep_forever();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const auto duration = std::chrono::seconds(argc > 2 ? std::max(1, std::atoi(argv[2])) : 20);
    const std::string load_at_start = qw::bench::load_average();

    qw::app_test::AppSession session;
    if (!session.error.empty()) {
        std::fprintf(stderr, "no test desktop: %s\n", session.error.c_str());
        return 1;
    }
    auto app = session.start({"--autostart"});
    if (!session.tray_icon() || !session.wait_until_ready()) {
        std::fprintf(stderr, "the application did not come up (tray icon, engine ready)\n");
        return 1;
    }
    std::this_thread::sleep_for(SETTLE);
    qw::test::Child sleeper({std::filesystem::read_symlink("/proc/self/exe").string(), "--sleeper"});
    std::this_thread::sleep_for(1s);

    const Parts first = parts_of(app->pid());
    std::printf("application %d; web processes:", app->pid());
    for (pid_t pid : first.web)
        std::printf(" %d %s", pid, qw::bench::process_name(pid).c_str());
    std::printf("; engine:");
    for (pid_t pid : first.engine)
        std::printf(" %d", pid);
    std::printf("\nidle, panel hidden: CPU in %% of one core, %d rounds of %lld s, all measured over the same windows\n",
                rounds, static_cast<long long>(duration.count()));
    std::printf("round   sleeper     app     web  app+web   engine   (app+web)/sleeper\n");

    std::vector<Round> results;
    ThreadTotals sleeper_threads;
    ThreadTotals app_threads;
    ThreadTotals web_threads;
    ThreadTotals engine_threads;
    double measured = 0;
    for (int round = 0; round < rounds; ++round) {
        const Parts parts = parts_of(app->pid());
        const Reading sleeper_before = read_group({sleeper.pid()});
        const Reading app_before = read_group({app->pid()});
        const Reading web_before = read_group(parts.web);
        const Reading engine_before = read_group(parts.engine);
        const auto wall_before = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(duration);
        const Reading sleeper_after = read_group({sleeper.pid()});
        const Reading app_after = read_group({app->pid()});
        const Reading web_after = read_group(parts.web);
        const Reading engine_after = read_group(parts.engine);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
        if (!app->running()) {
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
        results.push_back(r);
        std::printf("%5d  %8.3f %7.3f %7.3f  %7.3f  %7.3f   %8.2f\n", round + 1, r.sleeper, r.app, r.web, r.app + r.web,
                    r.engine, (r.app + r.web) / r.sleeper);
    }

    auto ratio = [&](auto part) {
        std::vector<double> values;
        for (const Round& r : results)
            values.push_back(part(r) / r.sleeper);
        return values;
    };
    std::printf("\n%-26s median   min - max\n", "ratio to the sleeper");
    print_spread("app + web processes", ratio([](const Round& r) { return r.app + r.web; }), "   target <= 1.5");
    print_spread("app alone", ratio([](const Round& r) { return r.app; }));
    print_spread("web processes", ratio([](const Round& r) { return r.web; }));
    print_spread("engine", ratio([](const Round& r) { return r.engine; }));

    std::printf("\nby thread, all rounds (scheduler time; threads that ended within a round are left out):\n"
                "  name                 thread  %% of one core  on a CPU per s\n");
    print_threads("sleeper", sleeper_threads, measured);
    print_threads("app", app_threads, measured);
    print_threads("web processes", web_threads, measured);
    print_threads("engine", engine_threads, measured);

    std::printf("\nload (/proc/loadavg) at start: %s\n", load_at_start.c_str());
    std::printf("load (/proc/loadavg) at end:   %s\n", qw::bench::load_average().c_str());
    return 0;
}
