// CPU use of the idle push-to-talk poll loop (one keyboard read every 15 ms) with the key reader
// that keeps the X server's key events and with the one that asks the server on every poll,
// next to a loop that only sleeps 15 ms; then, with a key held, what the key-event reader's
// check against the server costs. Loops run in alternating rounds (their order turns each round)
// against an Xvfb of the benchmark's own. The X server's CPU is shown apart: every question
// costs it a wake-up too.
//
// Usage: idle_cpu_bench [rounds (6)] [seconds per run (3)]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "test_support.h"
#include "core/push_to_talk.h"
#include "platform/key_state.h"
#include "x_server.h"

namespace {

using namespace std::chrono_literals;
using qw::platform::KeyReaderOptions;
using qw::platform::KeyReading;

double process_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Time on a CPU of all threads of another process, in seconds (the scheduler's nanoseconds).
double other_process_cpu_seconds(pid_t pid)
{
    double total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream stat(task.path() / "schedstat");
        unsigned long long on_cpu_ns = 0;
        if (stat >> on_cpu_ns)
            total += double(on_cpu_ns) / 1e9;
    }
    return total;
}

std::string load_average()
{
    std::ifstream file("/proc/loadavg");
    std::string line;
    std::getline(file, line);
    return line;
}

struct Share {
    double own = 0;      // % of one core, this process
    double xserver = 0;  // % of one core, the X server
};

// Runs the body on a thread of its own and measures after a short start, so opening a reader
// (a few round trips) stays out of the figure.
Share cpu_share(const std::function<void(std::stop_token)>& body, std::chrono::seconds duration, pid_t xserver)
{
    std::jthread worker(body);
    std::this_thread::sleep_for(300ms);
    const double own_before = process_cpu_seconds();
    const double x_before = other_process_cpu_seconds(xserver);
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(duration);
    const double own_after = process_cpu_seconds();
    const double x_after = other_process_cpu_seconds(xserver);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    return {(own_after - own_before) / wall * 100.0, (x_after - x_before) / wall * 100.0};
}

struct Spread {
    double median;
    double min;
    double max;
};

Spread spread(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

// The keyboard read of one poll without the sleep, repeated: the work a poll adds.
double read_cost_seconds(const KeyReaderOptions& options)
{
    auto keys = qw::platform::open_key_state(options);
    if (!keys)
        return 0;
    constexpr int READS = 5000;
    const double cpu_before = process_cpu_seconds();
    bool any = false;
    for (int i = 0; i < READS; ++i)
        any = ((*keys)->refresh() && ((*keys)->is_down(0xA3) || (*keys)->other_key_down(0xA3, qw::CHORD_EXEMPT_KEYS)))
            || any;
    if (any)
        std::printf("(a key was down during the read loop)\n");
    return (process_cpu_seconds() - cpu_before) / READS;
}

struct Loop {
    const char* name;
    std::function<void(std::stop_token)> body;
    std::vector<Share> shares;
};

// Each loop once per round, starting one further each round, and a line per round.
template<std::size_t N>
void run_rounds(Loop (&loops)[N], int rounds, std::chrono::seconds duration, pid_t xserver)
{
    std::printf("round");
    for (const Loop& loop : loops)
        std::printf("  %-19s", loop.name);
    std::printf("(this process / X server)\n");
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t step = 0; step < N; ++step) {
            Loop& loop = loops[(round + step) % N];
            loop.shares.push_back(cpu_share(loop.body, duration, xserver));
        }
        std::printf("%5d", round + 1);
        for (const Loop& loop : loops)
            std::printf("  %7.3f / %7.3f  ", loop.shares.back().own, loop.shares.back().xserver);
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
    const auto duration = std::chrono::seconds(argc > 2 ? std::max(1, std::atoi(argv[2])) : 3);
    const std::string load_at_start = load_average();

    qw::test::XServer x;
    if (!x.ok()) {
        std::fprintf(stderr, "no X server: %s\n", x.error().c_str());
        return 1;
    }
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("APPDATA", "/tmp", 0);

    auto state = std::make_unique<qw::AppState>();
    state->job_sender = std::make_shared<qw::JobChannel>();
    state->engine_status.ready = true;
    qw::HotkeyPollOptions from_events;
    from_events.key_reader = {KeyReading::FromKeyEvents};
    qw::HotkeyPollOptions asking;
    asking.key_reader = {KeyReading::AskEachRefresh};
    if (auto probe = qw::platform::open_key_state(from_events.key_reader);
        !probe || (*probe)->reading() != KeyReading::FromKeyEvents) {
        std::fprintf(stderr, "the X server delivers no key events: the comparison would be void\n");
        return 1;
    }

    Loop loops[] = {
        {"sleep-only",
         [](std::stop_token stop) {
             while (!stop.stop_requested())
                 std::this_thread::sleep_for(qw::HOTKEY_POLL_INTERVAL);
         },
         {}},
        {"poll, key events", [&](std::stop_token stop) { qw::run_hotkey_poll(*state, from_events, stop); }, {}},
        {"poll, ask each", [&](std::stop_token stop) { qw::run_hotkey_poll(*state, asking, stop); }, {}},
    };

    std::printf("idle, no key down: CPU in %% of one core, %d rounds of %lld s per loop, order turning each round\n",
                rounds, static_cast<long long>(duration.count()));
    run_rounds(loops, rounds, duration, x.pid());

    auto ratios = [&](const Loop& loop, bool with_server) {
        std::vector<double> values;
        for (int round = 0; round < rounds; ++round) {
            const Share& mine = loop.shares[round];
            const Share& base = loops[0].shares[round];
            values.push_back(with_server ? (mine.own + mine.xserver) / (base.own + base.xserver) : mine.own / base.own);
        }
        return spread(values);
    };
    std::printf("\nratio to the sleep-only loop, per round          median   min - max\n");
    for (const Loop* loop : {&loops[1], &loops[2]}) {
        const Spread own = ratios(*loop, false);
        const Spread both = ratios(*loop, true);
        std::printf("  %-16s this process                %6.2f   %.2f - %.2f%s\n", loop->name, own.median, own.min,
                    own.max, loop == &loops[1] ? "   target <= 1.5" : "");
        std::printf("  %-16s this process + X server     %6.2f   %.2f - %.2f\n", loop->name, both.median, both.min,
                    both.max);
    }

    const double events_read = read_cost_seconds({KeyReading::FromKeyEvents, std::chrono::hours(1)});
    const double ask_read = read_cost_seconds({KeyReading::AskEachRefresh});
    const double per_poll = std::chrono::duration<double>(qw::HOTKEY_POLL_INTERVAL).count();
    const double check_per_second = 1.0 / std::chrono::duration<double>(KeyReaderOptions{}.check_interval).count();
    std::printf("\nkeyboard read alone, no key down (this process):\n");
    std::printf("  key events       %6.2f us per poll = %.4f %% of one core at one poll per 15 ms\n", events_read * 1e6,
                events_read / per_poll * 100.0);
    std::printf("  ask each         %6.2f us per poll = %.4f %% of one core at one poll per 15 ms\n", ask_read * 1e6,
                ask_read / per_poll * 100.0);
    std::printf("  so the key-event reader's check while a key is down (one ask per %.0f s): %.4f %% of one core\n",
                1.0 / check_per_second, ask_read * check_per_second * 100.0);

    // A key held (right Shift; nothing records: only the reader runs): the key-event reader now
    // checks itself against the server once a second.
    qw::test::Child holder({"xdotool", "keydown", "Shift_R", "sleep", "600"});
    if (auto keys = qw::platform::open_key_state({KeyReading::AskEachRefresh});
        !keys || !qw::test::eventually([&] { return (*keys)->refresh() && (*keys)->is_down(0xA1); }, 5s)) {
        std::fprintf(stderr, "right Shift never went down\n");
        return 1;
    }
    auto reading = [](KeyReaderOptions options) {
        return [options](std::stop_token stop) {
            auto keys = qw::platform::open_key_state(options);
            if (!keys)
                return;
            while (!stop.stop_requested()) {
                std::this_thread::sleep_for(qw::HOTKEY_POLL_INTERVAL);
                if ((*keys)->refresh() && (*keys)->is_down(0xA1))
                    (void)(*keys)->other_key_down(0xA1, qw::CHORD_EXEMPT_KEYS);
            }
        };
    };
    Loop held[] = {
        {"read, key events", reading({KeyReading::FromKeyEvents}), {}},
        {"read, no check", reading({KeyReading::FromKeyEvents, std::chrono::hours(1)}), {}},
    };
    std::printf("\nright Shift held, a reader alone every 15 ms: CPU in %% of one core\n");
    run_rounds(held, rounds, duration, x.pid());
    std::vector<double> check_own;
    std::vector<double> check_server;
    for (int round = 0; round < rounds; ++round) {
        check_own.push_back(held[0].shares[round].own - held[1].shares[round].own);
        check_server.push_back(held[0].shares[round].xserver - held[1].shares[round].xserver);
    }
    const Spread own = spread(check_own);
    const Spread server = spread(check_server);
    std::printf("the check's cost (with minus without), %% of one core   median   min - max\n");
    std::printf("  this process                                      %7.4f   %.4f - %.4f\n", own.median, own.min,
                own.max);
    std::printf("  X server                                          %7.4f   %.4f - %.4f\n", server.median, server.min,
                server.max);
    (void)qw::test::run({"xdotool", "keyup", "Shift_R"}, 10s);
    std::printf("\nload (/proc/loadavg) at start: %s\n", load_at_start.c_str());
    std::printf("load (/proc/loadavg) at end:   %s\n", load_average().c_str());
    return 0;
}
