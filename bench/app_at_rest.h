// The real application at rest for the benchmarks that measure it from outside: started with
// --autostart (panel hidden) on the private desktop of the shell tests, its engine ready and its
// pages settled; beside it a process of the benchmark's own that only sleeps in two threads, on
// the key poll's period (15 ms) and the ticker's (60 ms), measured over the same windows so both
// share the machine's load. CPU time comes from the processes' CPU clocks (to the nanosecond,
// ended threads included) and, by thread, from the scheduler's per-thread figures.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_session.h"
#include "core/thread_names.h"
#include "process_figures.h"

namespace qw::bench {

using namespace std::chrono_literals;

inline constexpr auto KEY_POLL_PERIOD = 15ms;
inline constexpr auto TICK_PERIOD = 60ms;
inline constexpr const char* SLEEPER_FLAG = "--sleeper";
inline constexpr const char* SLEEPER_KEY_POLL_THREAD = "sleep-15ms";
inline constexpr const char* SLEEPER_TICK_THREAD = "sleep-60ms";
inline constexpr std::string_view APP_KEY_POLL_THREAD = HOTKEY_POLL_THREAD_NAME;
inline constexpr std::string_view APP_TICK_THREAD = STATUS_TICKER_THREAD_NAME;
// After the engine is ready the web process still works off its start for about a minute
// (short-lived threads come and go: collections, caches); the resting state begins after it.
// A short run only needs the application up.
inline constexpr auto SETTLE = 60s;
inline constexpr auto SHORT_SETTLE = 1s;

// The body of the sleeper process: the two periods, nothing else.
[[noreturn]] inline void sleep_forever()
{
    std::thread key_poll([] {
        pthread_setname_np(pthread_self(), SLEEPER_KEY_POLL_THREAD);
        for (;;)
            std::this_thread::sleep_for(KEY_POLL_PERIOD);
    });
    pthread_setname_np(pthread_self(), SLEEPER_TICK_THREAD);
    for (;;)
        std::this_thread::sleep_for(TICK_PERIOD);
}

// The processes of the application at one moment.
struct Parts {
    std::vector<pid_t> web;     // WebKit's processes and anything else below the application
    std::vector<pid_t> engine;  // the engine and its wrapper
};

inline Parts parts_of(pid_t app)
{
    Parts parts;
    for (pid_t pid : descendants(app)) {
        if (process_name(pid).starts_with("quenlo-whisper"))
            parts.engine.push_back(pid);
        else
            parts.web.push_back(pid);
    }
    return parts;
}

// What one reading keeps of a group of processes: CPU seconds by process and, by thread, the
// scheduler's seconds and wake-ups.
struct Reading {
    std::map<pid_t, double> processes;
    std::map<std::pair<pid_t, pid_t>, ThreadTime> threads;
};

inline Reading read_group(const std::vector<pid_t>& pids)
{
    Reading reading;
    for (pid_t pid : pids) {
        reading.processes[pid] = process_cpu_seconds(pid);
        for (const auto& [tid, time] : thread_times(pid))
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

// Seconds spent between two readings by threads that did not live through both (threads that
// came or went), from the processes' totals less their lasting threads'.
inline double spent_by_passing_threads(const Reading& before, const Reading& after)
{
    double seconds = 0;
    for (const auto& [pid, value] : after.processes) {
        auto found = before.processes.find(pid);
        if (found == before.processes.end())
            continue;
        seconds += value - found->second;
        for (const auto& [key, time] : after.threads)
            if (auto lasting = before.threads.find(key); key.first == pid && lasting != before.threads.end())
                seconds -= time.seconds - lasting->second.seconds;
    }
    return seconds;
}

// Seconds the group's processes spent between two readings (processes present in both), and the
// threads' share added to the totals.
inline double spent(const Reading& before, const Reading& after, ThreadTotals& totals)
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

// The seconds and wake-ups of the one thread with this name between two readings; nullopt when
// no such thread lived through both, or when more than one did (the name would not say which).
struct ThreadSpan {
    double seconds = 0;
    double runs = 0;
};

inline std::optional<ThreadSpan> thread_span(const Reading& before, const Reading& after, std::string_view name)
{
    std::optional<ThreadSpan> span;
    for (const auto& [key, time] : after.threads) {
        if (time.name != name)
            continue;
        auto found = before.threads.find(key);
        if (found == before.threads.end())
            continue;
        if (span)
            return std::nullopt;
        span = ThreadSpan{time.seconds - found->second.seconds, double(time.runs - found->second.runs)};
    }
    return span;
}

inline void print_threads(const char* what, const ThreadTotals& totals, double wall)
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

// The application at rest and the sleeper beside it; check error first.
class AppAtRest {
public:
    enum class Sleeper { Started, None };

    explicit AppAtRest(Sleeper sleeper = Sleeper::Started, std::chrono::seconds settle = SETTLE)
    {
        if (!session_.error.empty()) {
            error = "no test desktop: " + session_.error;
            return;
        }
        app_ = session_.start({"--autostart"});
        if (!session_.tray_icon() || !session_.wait_until_ready()) {
            error = "the application did not come up (tray icon, engine ready)";
            return;
        }
        std::this_thread::sleep_for(settle);
        if (sleeper == Sleeper::None)
            return;
        sleeper_ = std::make_unique<test::Child>(
            std::vector<std::string>{std::filesystem::read_symlink("/proc/self/exe").string(), SLEEPER_FLAG});
        std::this_thread::sleep_for(1s);
    }

    pid_t app() const { return app_->pid(); }
    pid_t sleeper() const { return sleeper_->pid(); }
    bool app_running() const { return app_->running(); }
    app_test::AppSession& session() { return session_; }

    std::string error;

private:
    app_test::AppSession session_;
    std::unique_ptr<test::Child> app_;
    std::unique_ptr<test::Child> sleeper_;
};

}  // namespace qw::bench
