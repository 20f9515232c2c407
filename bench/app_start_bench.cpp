// How long the real quenlo-whisper takes to start on a private desktop, next to a bare GTK window
// with one empty web view (bench/bare_webview.cpp) started the same way, in alternating rounds
// whose order turns each round. Both sides are watched the same way: a connection of the
// benchmark's own follows the new windows by the X server's events (no walking of the window
// tree), so watching costs the server as little on one side as on the other. The moments:
//   tray icon visible: a window of class "quenlo" (the tray icon's) is viewable;
//   "bereit": the panel page has reported it. The backend answers that with the first state
//   push, whose reply from the page makes the panel window take the page's height; so the
//   panel window, shown at its starting height of 600, changing its height is the visible sign.
//   The application starts with a few dictations in its history, so the page that shows them
//   is taller than 600 (an empty panel page happens to be as high as the window it starts in);
//   the bare window's page load: the bare window, mapped and its page loaded, takes a height of
//   599 (its program does that at the moment it knows both).
// Every start is timed from just before the process is created; a round ends with the process
// killed and its children gone.
//
// Usage: app_start_bench [rounds (7)]
//        app_start_bench --short   (one round, without the uncounted first starts)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_session.h"
#include "bench_run.h"
#include "process_figures.h"
#include "window_watch.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int PANEL_START_HEIGHT = 600;  // the panel's height before its page reports one
constexpr int BARE_START_HEIGHT = 600;   // the bare window's height before its page has loaded
constexpr int HISTORY_ENTRIES = 6;

using qw::bench::WatchedWindow;
using qw::bench::WindowWatch;

double seconds_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Kills the process (the child's destructor) and waits until its descendants have gone too, so
// the next start finds the machine as this one did.
void stop_and_wait(std::unique_ptr<qw::test::Child> child)
{
    const std::vector<pid_t> below = qw::bench::descendants(child->pid());
    child.reset();
    (void)qw::test::eventually([&] { return std::ranges::none_of(below, qw::bench::running); });
}

bool shown_with_role(const WatchedWindow& window, const char* role, int start_height)
{
    return window.role == role && window.viewable && window.height != start_height;
}

// Seconds from the start to the bare window's page load.
std::optional<double> start_bare(qw::app_test::AppSession& session)
{
    WindowWatch watch(session.desktop().display());
    if (!watch.ok())
        return std::nullopt;
    const std::string program = (qw::test::build_dir() / "bench" / "bare_webview").string();
    const auto started = Clock::now();
    auto bare = std::make_unique<qw::test::Child>(std::vector<std::string>{program}, session.options());
    const auto seen = watch.wait_for(
        {[](const WatchedWindow& window) { return shown_with_role(window, "bare", BARE_START_HEIGHT); }});
    stop_and_wait(std::move(bare));
    if (!seen[0])
        return std::nullopt;
    return seconds_between(started, *seen[0]);
}

struct AppStart {
    double tray = 0;
    double bereit = 0;
};

std::optional<AppStart> start_app(qw::app_test::AppSession& session)
{
    qw::test::Desktop& desktop = session.desktop();
    WindowWatch watch(desktop.display());
    if (!watch.ok())
        return std::nullopt;
    const auto started = Clock::now();
    auto app = session.start();
    const auto seen = watch.wait_for(
        {[](const WatchedWindow& window) {
             return window.res_name == "quenlo" && window.viewable && window.width > 1 && window.height > 1;
         },
         [](const WatchedWindow& window) { return shown_with_role(window, "panel", PANEL_START_HEIGHT); }});
    stop_and_wait(std::move(app));
    // Before the next start: the tray icon of this one is gone.
    (void)qw::test::eventually([&] { return desktop.windows_with_class("quenlo").empty(); });
    if (!seen[0] || !seen[1])
        return std::nullopt;
    return AppStart{seconds_between(started, *seen[0]), seconds_between(started, *seen[1])};
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const qw::bench::Run run(argc, argv);
    const int rounds = run.number(0, 7, 1);
    qw::bench::Report report;

    qw::app_test::AppSession session;
    if (!session.error.empty()) {
        std::fprintf(stderr, "no test desktop: %s\n", session.error.c_str());
        return 1;
    }
    std::filesystem::create_directories(session.settings_file().parent_path());
    std::string history;
    for (int i = 1; i <= HISTORY_ENTRIES; ++i)
        history += std::string(i > 1 ? "," : "") + R"({"text":"Diktat )" + std::to_string(i) +
                   R"( für den Start","zeit":"09:15","datum":""})";
    qw::test::write_file(session.settings_file(), R"({"verlauf":[)" + history + "]}");
    // One start of each that is not counted: the first start reads everything from disk.
    if (!run.is_short() && (!start_bare(session) || !start_app(session))) {
        std::fprintf(stderr, "a first start did not come up\n");
        return 1;
    }

    std::printf("start times in seconds, %d rounds, order turning each round\n", rounds);
    std::printf("round   bare web view   app: tray icon   app: \"bereit\"   tray / bare   \"bereit\" / bare   load\n");
    std::vector<double> tray_ratios;
    std::vector<double> bereit_ratios;
    std::vector<double> bare_times;
    std::vector<double> tray_times;
    std::vector<double> bereit_times;
    for (int round = 0; round < rounds; ++round) {
        std::optional<double> bare;
        std::optional<AppStart> app;
        const char* missing = nullptr;
        const bool started = qw::bench::in_turn(
            round, {[&] { return (bare = start_bare(session)) || (missing = "the bare web view", false); },
                    [&] { return (app = start_app(session)) || (missing = "the application", false); }});
        if (!started) {
            std::fprintf(stderr, "round %d: %s did not come up\n", round + 1, missing);
            return 1;
        }
        bare_times.push_back(*bare);
        tray_times.push_back(app->tray);
        bereit_times.push_back(app->bereit);
        tray_ratios.push_back(app->tray / *bare);
        bereit_ratios.push_back(app->bereit / *bare);
        std::printf("%5d   %13.3f   %14.3f   %14.3f   %11.2f   %15.2f   %s\n", round + 1, *bare, app->tray, app->bereit,
                    tray_ratios.back(), bereit_ratios.back(), qw::bench::load_average().c_str());
    }

    qw::bench::Report::heads("start times, and their ratios per round");
    report.figure("bare web view ready", bare_times, "s");
    report.figure("app tray icon visible", tray_times, "s");
    report.figure("app panel page \"bereit\"", bereit_times, "s");
    report.figure("tray icon / bare", tray_ratios, "", "   aim <= 1.5");
    report.figure("\"bereit\" / bare", bereit_ratios, "", "   aim <= 1.5");
    return report.end();
}
