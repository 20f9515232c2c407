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
// Where the time goes is split into steps, each timed from the start on both sides: the ones
// the X server shows (a window of the role created, mapped), and the ones inside the program
// that a probe preloaded into both programs notes (bench/start_steps_probe.cpp: GTK up, each
// page's load asked for, committed and finished, the panel's "bereit", the state push at the
// view, the "groesse" reply).
// Every start is timed from just before the process is created; a round ends with the process
// killed and its children gone.
//
// Usage: app_start_bench [rounds (7)] [--against PROGRAM]
//        app_start_bench --short   (one round, without the uncounted first starts)
// With --against, another build of the application (PROGRAM, e.g. one built at an earlier
// commit) is a third side of every round, for a before and after in one run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// Seconds from the start to each step seen ("<step> <page>" for the probe's, "x: ..." for the
// X server's).
using Steps = std::map<std::string, double>;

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

// The probe's file for one start, and the variables that load the probe into the program.
struct Probe {
    std::filesystem::path file;

    std::map<std::string, std::string> env() const
    {
        std::filesystem::remove(file);
        return {{"LD_PRELOAD", (qw::test::build_dir() / "bench" / "libstart_steps_probe.so").string()},
                {"QW_START_STEPS", file.string()}};
    }

    // The first time of each step the probe noted.
    void read_into(Steps& steps, Clock::time_point started) const
    {
        std::ifstream in(file);
        std::string step;
        std::string page;
        long long nanoseconds = 0;
        while (in >> step >> page >> nanoseconds) {
            const std::string key = page == "-" ? step : step + " " + page;
            const Clock::time_point when{std::chrono::nanoseconds(nanoseconds)};
            steps.try_emplace(key, seconds_between(started, when));
        }
        std::filesystem::remove(file);
    }
};

// The X server's steps: a window of the role created, then viewable.
std::vector<WindowWatch::Match> role_steps(const char* role)
{
    return {[role](const WatchedWindow& window) { return window.role == role; },
            [role](const WatchedWindow& window) { return window.role == role && window.viewable; }};
}

void take_x_steps(Steps& steps, const std::vector<std::string>& names,
                  const std::vector<std::optional<Clock::time_point>>& seen, Clock::time_point started)
{
    for (std::size_t i = 0; i < names.size(); ++i)
        if (seen[i])
            steps["x: " + names[i]] = seconds_between(started, *seen[i]);
}

struct BareStart {
    double ready = 0;
    Steps steps;
};

std::optional<BareStart> start_bare(qw::app_test::AppSession& session, const Probe& probe)
{
    WindowWatch watch(session.desktop().display());
    if (!watch.ok())
        return std::nullopt;
    const std::string program = (qw::test::build_dir() / "bench" / "bare_webview").string();
    qw::test::Child::Options options = session.options();
    for (const auto& [name, value] : probe.env())
        options.env[name] = value;
    std::vector<WindowWatch::Match> checks{
        [](const WatchedWindow& window) { return shown_with_role(window, "bare", BARE_START_HEIGHT); }};
    std::ranges::copy(role_steps("bare"), std::back_inserter(checks));
    const auto started = Clock::now();
    auto bare = std::make_unique<qw::test::Child>(std::vector<std::string>{program}, options);
    const auto seen = watch.wait_for(checks, 1);
    stop_and_wait(std::move(bare));
    if (!seen[0])
        return std::nullopt;
    BareStart start{seconds_between(started, *seen[0]), {}};
    take_x_steps(start.steps, {"ready", "window created", "window mapped"}, seen, started);
    probe.read_into(start.steps, started);
    return start;
}

struct AppStart {
    double tray = 0;
    double bereit = 0;
    Steps steps;
};

// Starts `program` (this build's application when empty).
std::optional<AppStart> start_app(qw::app_test::AppSession& session, const Probe& probe,
                                  const std::string& program = {})
{
    qw::test::Desktop& desktop = session.desktop();
    WindowWatch watch(desktop.display());
    if (!watch.ok())
        return std::nullopt;
    std::vector<WindowWatch::Match> checks{
        [](const WatchedWindow& window) {
            return window.res_name == "quenlo" && window.viewable && window.width > 1 && window.height > 1;
        },
        [](const WatchedWindow& window) { return shown_with_role(window, "panel", PANEL_START_HEIGHT); }};
    std::ranges::copy(role_steps("panel"), std::back_inserter(checks));
    checks.push_back(role_steps("pille").front());
    const auto started = Clock::now();
    std::unique_ptr<qw::test::Child> app;
    if (program.empty()) {
        app = session.start_with_env({}, probe.env());
    } else {
        qw::test::Child::Options options = session.options();
        for (const auto& [name, value] : probe.env())
            options.env[name] = value;
        app = std::make_unique<qw::test::Child>(std::vector<std::string>{program}, options);
    }
    // The window steps after the first two are noted when they come before the end.
    const auto seen = watch.wait_for(checks, 2);
    stop_and_wait(std::move(app));
    // Before the next start: the tray icon of this one is gone.
    (void)qw::test::eventually([&] { return desktop.windows_with_class("quenlo").empty(); });
    if (!seen[0] || !seen[1])
        return std::nullopt;
    AppStart start{seconds_between(started, *seen[0]), seconds_between(started, *seen[1]), {}};
    take_x_steps(start.steps, {"tray icon visible", "panel at the page's height", "panel window created",
                               "panel window mapped", "pill window created"},
                 seen, started);
    probe.read_into(start.steps, started);
    return start;
}

// The probe's steps every start must show (a probe that no longer sees them measures nothing).
const std::vector<std::string> BARE_PROBE_STEPS{"gtk", "load bare", "committed bare", "finished bare"};
const std::vector<std::string> APP_PROBE_STEPS{"gtk", "load panel.html", "committed panel.html", "bereit panel.html",
                                               "push panel.html", "groesse panel.html"};

// One side's steps over the rounds, in the order of their medians.
void report_steps(qw::bench::Report& report, const char* title, const std::vector<Steps>& rounds,
                  const std::vector<std::string>& expected)
{
    for (const Steps& steps : rounds)
        for (const std::string& step : expected)
            if (!steps.contains(step))
                report.missing(std::string(title) + ": the probe did not see \"" + step + "\"");
    std::map<std::string, std::vector<double>> by_step;
    for (const Steps& steps : rounds)
        for (const auto& [step, seconds] : steps)
            by_step[step].push_back(seconds);
    std::vector<std::pair<double, std::string>> order;
    for (const auto& [step, values] : by_step)
        order.emplace_back(qw::bench::spread(values).median, step);
    std::ranges::sort(order);
    qw::bench::Report::heads(title);
    for (const auto& [median, step] : order) {
        const std::vector<double>& values = by_step[step];
        // A step missing from some rounds is shown with how many rounds had it.
        const std::string note = values.size() == rounds.size()
                                     ? std::string()
                                     : "   (" + std::to_string(values.size()) + " of " +
                                           std::to_string(rounds.size()) + " rounds)";
        report.figure(step, values, "s", note, 3);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string other;  // --against PROGRAM, taken off the command line
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--against" && i + 1 < argc)
            other = argv[++i];
        else
            args.push_back(argv[i]);
    }
    const qw::bench::Run run(int(args.size()), args.data());
    const int rounds = run.number(0, 7, 1);
    qw::bench::Report report;

    qw::app_test::AppSession session;
    if (!session.error.empty()) {
        std::fprintf(stderr, "no test desktop: %s\n", session.error.c_str());
        return 1;
    }
    const Probe probe{session.root() / "start-steps"};
    std::filesystem::create_directories(session.settings_file().parent_path());
    std::string history;
    for (int i = 1; i <= HISTORY_ENTRIES; ++i)
        history += std::string(i > 1 ? "," : "") + R"({"text":"Diktat )" + std::to_string(i) +
                   R"( für den Start","zeit":"09:15","datum":""})";
    qw::test::write_file(session.settings_file(), R"({"verlauf":[)" + history + "]}");
    // One start of each that is not counted: the first start reads everything from disk.
    if (!run.is_short() && (!start_bare(session, probe) || !start_app(session, probe) ||
                            (!other.empty() && !start_app(session, probe, other)))) {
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
    std::vector<Steps> bare_steps;
    std::vector<Steps> app_steps;
    std::vector<double> other_bereit_ratios;
    std::vector<double> other_bereit_times;
    std::vector<Steps> other_steps;
    for (int round = 0; round < rounds; ++round) {
        std::optional<BareStart> bare;
        std::optional<AppStart> app;
        std::optional<AppStart> against;
        const char* missing = nullptr;
        std::vector<std::function<bool()>> sides{
            [&] { return (bare = start_bare(session, probe)) || (missing = "the bare web view", false); },
            [&] { return (app = start_app(session, probe)) || (missing = "the application", false); }};
        if (!other.empty())
            sides.push_back(
                [&] { return (against = start_app(session, probe, other)) || (missing = "the other build", false); });
        const bool started = qw::bench::in_turn(round, sides);
        if (!started) {
            std::fprintf(stderr, "round %d: %s did not come up\n", round + 1, missing);
            return 1;
        }
        bare_times.push_back(bare->ready);
        tray_times.push_back(app->tray);
        bereit_times.push_back(app->bereit);
        tray_ratios.push_back(app->tray / bare->ready);
        bereit_ratios.push_back(app->bereit / bare->ready);
        bare_steps.push_back(std::move(bare->steps));
        app_steps.push_back(std::move(app->steps));
        std::printf("%5d   %13.3f   %14.3f   %14.3f   %11.2f   %15.2f   %s\n", round + 1, bare->ready, app->tray,
                    app->bereit, tray_ratios.back(), bereit_ratios.back(), qw::bench::load_average().c_str());
        if (against) {
            other_bereit_times.push_back(against->bereit);
            other_bereit_ratios.push_back(against->bereit / bare->ready);
            other_steps.push_back(std::move(against->steps));
            std::printf("        other build: \"bereit\" %.3f, / bare %.2f\n", against->bereit, other_bereit_ratios.back());
        }
    }

    report_steps(report, "bare window: seconds from the start to each step", bare_steps, BARE_PROBE_STEPS);
    report_steps(report, "application: seconds from the start to each step", app_steps, APP_PROBE_STEPS);
    if (!other.empty())
        report_steps(report, "other build: seconds from the start to each step", other_steps, APP_PROBE_STEPS);

    qw::bench::Report::heads("start times, and their ratios per round");
    report.figure("bare web view ready", bare_times, "s");
    report.figure("app tray icon visible", tray_times, "s");
    report.figure("app panel page \"bereit\"", bereit_times, "s");
    report.figure("tray icon / bare", tray_ratios, "", "   aim <= 1.5");
    report.figure("\"bereit\" / bare", bereit_ratios, "", "   aim <= 1.5");
    if (!other.empty()) {
        report.figure("other build: panel page \"bereit\"", other_bereit_times, "s");
        report.figure("other build: \"bereit\" / bare", other_bereit_ratios);
    }
    return report.end();
}
