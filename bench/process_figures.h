// What the benchmarks that run the application as a program read from the outside: a process's
// descendants, the CPU time of a process and of its threads and its private memory (from /proc
// and the process's CPU clock).
#pragma once

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_run.h"
#include "test_support.h"

namespace qw::bench {

inline std::string process_name(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

// The state letter and parent of a process from /proc/<pid>/stat; nullopt when it is gone. The
// name in that file may hold blanks and parentheses, so the fields are read after its last ')'.
struct ProcessStatus {
    char state = '?';
    pid_t parent = 0;
};

inline std::optional<ProcessStatus> process_status(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(file, line);
    const auto end = line.rfind(')');
    if (end == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(end + 1));
    ProcessStatus status;
    if (!(fields >> status.state >> status.parent))
        return std::nullopt;
    return status;
}

// Whether the process still runs (a zombie has ended; it only waits to be collected).
inline bool running(pid_t pid)
{
    auto status = process_status(pid);
    return status && status->state != 'Z';
}

// Every process below the root (children, their children, …), the root itself not included.
inline std::vector<pid_t> descendants(pid_t root)
{
    std::map<pid_t, pid_t> parents;
    for (const pid_t pid : qw::test::process_ids()) {
        if (auto status = process_status(pid))
            parents[pid] = status->parent;
    }
    std::vector<pid_t> found;
    std::vector<pid_t> frontier{root};
    while (!frontier.empty()) {
        const pid_t parent = frontier.back();
        frontier.pop_back();
        for (const auto& [pid, its_parent] : parents) {
            if (its_parent == parent) {
                found.push_back(pid);
                frontier.push_back(pid);
            }
        }
    }
    return found;
}

// Time on a CPU of each living thread of a process (the scheduler's nanoseconds, which
// /proc/<pid>/stat rounds to clock ticks), by thread id, with the thread's name.
struct ThreadTime {
    std::string name;
    double seconds = 0;
    unsigned long long runs = 0;  // times it was put on a CPU: wake-ups and preemptions
};

inline std::map<pid_t, ThreadTime> thread_times(pid_t pid)
{
    std::map<pid_t, ThreadTime> times;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream stat(task.path() / "schedstat");
        unsigned long long on_cpu_ns = 0;
        unsigned long long waiting_ns = 0;
        ThreadTime time;
        if (!(stat >> on_cpu_ns >> waiting_ns >> time.runs))
            continue;
        std::ifstream comm(task.path() / "comm");
        std::getline(comm, time.name);
        time.seconds = double(on_cpu_ns) / 1e9;
        times[std::stoi(task.path().filename().string())] = time;
    }
    return times;
}

// Time on a CPU of the whole process in seconds, to the nanosecond, threads that have ended
// included (the process's CPU clock); 0 when the process is gone.
inline double process_cpu_seconds(pid_t pid)
{
    clockid_t clock = 0;
    timespec spent{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &spent) != 0)
        return 0;
    return double(spent.tv_sec) + double(spent.tv_nsec) / 1e9;
}

// Time on a CPU of the calling thread in seconds, to the nanosecond: a measure of work done in
// this thread that the machine's other load cannot stretch (a wall clock counts the time the
// thread waited for a CPU).
inline double this_thread_cpu_seconds()
{
    timespec spent{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent) != 0)
        return 0;
    return double(spent.tv_sec) + double(spent.tv_nsec) / 1e9;
}

// Memory only this process holds (Private_Clean + Private_Dirty of /proc/<pid>/smaps_rollup),
// in MiB; 0 when the process is gone.
inline double private_memory_mib(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/smaps_rollup");
    double kib = 0;
    for (std::string line; std::getline(file, line);) {
        if (!line.starts_with("Private_Clean:") && !line.starts_with("Private_Dirty:"))
            continue;
        std::istringstream fields(line.substr(line.find(':') + 1));
        double value = 0;
        if (fields >> value)
            kib += value;
    }
    return kib / 1024.0;
}

}  // namespace qw::bench
