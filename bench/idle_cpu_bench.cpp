// CPU use of the idle push-to-talk poll loop (one keyboard read every 15 ms) over 10 s, next to
// a loop that only sleeps 15 ms. Starts its own Xvfb; no key is pressed.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <thread>

#include "core/app_state.h"
#include "core/push_to_talk.h"
#include "platform/key_state.h"
#include "x_server.h"

namespace {

using namespace std::chrono_literals;

double process_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template<typename Body>
double cpu_share(Body body, std::chrono::seconds duration)
{
    const double cpu_before = process_cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    {
        std::jthread worker(body);
        std::this_thread::sleep_for(duration);
    }  // stop requested and joined here
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    return (process_cpu_seconds() - cpu_before) / wall * 100.0;
}

}  // namespace

int main()
{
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
    const qw::HotkeyPollOptions options;

    const auto duration = 10s;
    const double sleeping = cpu_share(
        [](std::stop_token stop) {
            while (!stop.stop_requested())
                std::this_thread::sleep_for(qw::HOTKEY_POLL_INTERVAL);
        },
        duration);
    const double polling = cpu_share([&](std::stop_token stop) { qw::run_hotkey_poll(*state, options, stop); }, duration);

    // The keyboard read of one poll without the sleep, repeated: the work the loop adds.
    auto keys = qw::platform::open_key_state();
    if (!keys)
        return 1;
    constexpr int READS = 5000;
    const double cpu_before = process_cpu_seconds();
    bool any = false;
    for (int i = 0; i < READS; ++i)
        any = (*keys)->refresh() && ((*keys)->is_down(0xA3) || (*keys)->other_key_down(0xA3, qw::CHORD_EXEMPT_KEYS)) || any;
    const double read_cost = (process_cpu_seconds() - cpu_before) / READS;
    const double read_share = read_cost / std::chrono::duration<double>(qw::HOTKEY_POLL_INTERVAL).count() * 100.0;

    std::printf("over %lld s, in %% of one core\n", static_cast<long long>(duration.count()));
    std::printf("sleep-only loop (15 ms)          %.3f %%\n", sleeping);
    std::printf("key poll loop (15 ms)            %.3f %%   target <= 0.5 %%\n", polling);
    std::printf("ratio poll / sleep-only          %.2f\n", sleeping > 0 ? polling / sleeping : 0.0);
    std::printf("keyboard read alone: %.1f us per poll = %.3f %% at one poll per 15 ms%s\n", read_cost * 1e6, read_share,
                any ? " (a key was down)" : "");
    return 0;
}
