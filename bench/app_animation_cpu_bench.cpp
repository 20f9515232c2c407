// CPU use of the application while its pages move, measured from outside on the shell tests'
// private desktop (Xvfb, a window manager, a compositor; no graphics driver, so the web engine's
// GL is the software one):
//   panel open: the panel shown by a tray click, its button sparks running;
//   pill shown: the push-to-talk key held in silence, so the pill shows its sparks, level meter
//   and turning logo and the status ticker feeds it.
// The reference is a bare GTK window with one web view whose page moves a 2 x 2 px element by
// one pixel every frame (bench/bare_webview.cpp --animated): the least a page that draws every
// frame costs this web engine on this machine. With --against DIR, the application built in DIR
// (another build's bin folder, e.g. that of an earlier commit) runs on a desktop of its own and
// is measured the same way in the same rounds, so two builds compare side by side; --with puts
// a variable into this build's environment only (to try a setting against the same build).
//
// Each side is brought into its state, given a second to get going, measured over the same
// length of time, and left again; the order of the sides turns each round. The figure is the
// web processes' CPU (all processes below the application but the engine) in % of one core; the
// application's own process and the desktop's X server and compositor are shown beside it, so a
// cost moved from one to another shows. The frames each window showed per second are counted on
// the X server (its Damage extension): a build that draws fewer frames moves its sparks slower,
// since they move by a fixed step per frame, so CPU is only comparable at comparable frame rates.
//
// Usage: app_animation_cpu_bench [rounds (7)] [seconds per side (15)] [--against BIN_DIR]
//                                [--with NAME=VALUE]... [--screenshots DIR]
//        app_animation_cpu_bench --short   (one round of 2 s per side, right after the start)
// --screenshots keeps three pictures of each side's window, a second apart, from the first round.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_at_rest.h"
#include "app_session.h"
#include "app_under_test.h"
#include "window_frames.h"

namespace {

using namespace qw::bench;
namespace fs = std::filesystem;

constexpr auto GET_GOING = 1s;

struct Options {
    int rounds = 7;
    std::chrono::seconds per_side{15};
    std::chrono::seconds settle = SETTLE;
    std::optional<fs::path> against;
    std::map<std::string, std::string> with;  // added to this build's environment
    std::optional<fs::path> screenshots;
};

// The named options are taken out here; the rest is read as every benchmark of the suite reads it.
Options read_options(int argc, char** argv)
{
    Options options;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--against") == 0 && i + 1 < argc)
            options.against = fs::absolute(argv[++i]);
        else if (std::strcmp(argv[i], "--screenshots") == 0 && i + 1 < argc)
            options.screenshots = fs::absolute(argv[++i]);
        else if (!read_setting(i, argc, argv, options.with))
            rest.push_back(argv[i]);
    }
    const Run run(int(rest.size()), rest.data());
    options.rounds = run.number(0, 7, 1);
    options.per_side = std::chrono::seconds(run.number(1, 15, 2));
    options.settle = run.pick(SETTLE, SHORT_SETTLE);
    return options;
}

// The processes of a desktop that draw what the pages show: its X server and its compositor.
std::vector<pid_t> desktop_drawing(const std::string& display)
{
    std::vector<pid_t> pids;
    const std::string display_argument = display + std::string(1, '\0');
    const std::string display_variable = "DISPLAY=" + display_argument;
    for (pid_t pid : descendants(getpid())) {
        const std::string name = process_name(pid);
        const std::string proc = "/proc/" + std::to_string(pid);
        if ((name == "Xvfb" && qw::test::read_file(proc + "/cmdline").find(display_argument) != std::string::npos) ||
            (name == "xcompmgr" && qw::test::read_file(proc + "/environ").find(display_variable) != std::string::npos))
            pids.push_back(pid);
    }
    return pids;
}

// Three pictures of the window with a margin around it (its edges against the desktop), a
// second apart (drawing that leaves traces behind shows as they pile up).
void take_pictures(qw::test::Desktop& desktop, unsigned long window, const std::string& prefix)
{
    constexpr int MARGIN = 24;
    const auto area = desktop.geometry(window);
    for (int shot = 1; area && shot <= 3; ++shot) {
        const std::string crop = std::to_string(area->width + 2 * MARGIN) + "x" +
                                 std::to_string(area->height + 2 * MARGIN) + "+" +
                                 std::to_string(std::max(0, area->x - MARGIN)) + "+" +
                                 std::to_string(std::max(0, area->y - MARGIN));
        qw::test::Child picture({"import", "-window", "root", "-crop", crop, prefix + "-" + std::to_string(shot) + ".png"},
                                desktop.child_options());
        (void)picture.wait();
        std::this_thread::sleep_for(1s);
    }
}

// % of one core over one measured span, and the frames the window showed per second.
struct Cost {
    double web = 0;
    double app = 0;
    double desktop = 0;
    double frames = 0;
    bool web_process_ended = false;
};

// Measures the span once the side has had a moment to get going: the CPU of the program, of
// everything below it but the engine, and of the desktop's drawing, and the frames of the first
// window with the role. Pictures first, when a prefix is given.
std::optional<Cost> measure(qw::app_test::AppSession& session, pid_t program, const std::string& role,
                            std::chrono::seconds span, ThreadTotals& threads, const std::string& pictures)
{
    std::this_thread::sleep_for(GET_GOING);
    std::vector<pid_t> web;
    for (pid_t pid : descendants(program))
        if (!process_name(pid).starts_with("quenlo-whisper"))
            web.push_back(pid);
    const std::vector<pid_t> drawing = desktop_drawing(session.desktop().display());
    const std::vector<unsigned long> windows = session.desktop().windows_with_role(role);
    if (windows.empty())
        return std::nullopt;
    if (!pictures.empty())
        take_pictures(session.desktop(), windows.front(), pictures);
    WindowFrames frames(session.desktop().display());
    ThreadTotals unused;
    const Reading web_before = read_group(web);
    const Reading app_before = read_group({program});
    const Reading drawing_before = read_group(drawing);
    const auto start = std::chrono::steady_clock::now();
    const std::optional<double> shown = frames.per_second(windows.front(), span);
    const Reading web_after = read_group(web);
    const Reading app_after = read_group({program});
    const Reading drawing_after = read_group(drawing);
    if (!shown)
        return std::nullopt;
    Cost cost;
    // A process that ended within the span reads as no time at all: its share is left out, and
    // the side says so (a page process that crashed is started again by the application).
    Reading web_lasting = web_after;
    for (pid_t pid : web) {
        if (!running(pid)) {
            cost.web_process_ended = true;
            web_lasting.processes.erase(pid);
        }
    }
    const double percent = 100.0 / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cost.web = spent(web_before, web_lasting, threads) * percent;
    cost.app = spent(app_before, app_after, unused) * percent;
    cost.desktop = spent(drawing_before, drawing_after, unused) * percent;
    cost.frames = *shown;
    return cost;
}

struct Series {
    std::vector<double> web;
    std::vector<double> app;
    std::vector<double> desktop;
    std::vector<double> frames;
    ThreadTotals threads;
    double seconds = 0;
    int web_processes_ended = 0;

    void add(const Cost& cost, std::chrono::seconds span)
    {
        web.push_back(cost.web);
        app.push_back(cost.app);
        desktop.push_back(cost.desktop);
        frames.push_back(cost.frames);
        seconds += double(span.count());
        web_processes_ended += cost.web_process_ended ? 1 : 0;
    }
};

// One thing measured each round.
struct Side {
    std::string name;
    std::function<std::optional<Cost>(std::chrono::seconds, ThreadTotals&, const std::string&)> run;
    Series series;
};

std::vector<double> ratios(const std::vector<double>& top, const std::vector<double>& bottom)
{
    std::vector<double> values;
    for (std::size_t i = 0; i < top.size() && i < bottom.size(); ++i)
        values.push_back(top[i] / bottom[i]);
    return values;
}

std::vector<double> per_frame(const Series& series)
{
    return ratios(series.web, series.frames);
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const Options options = read_options(argc, argv);
    Report report;

    std::vector<std::unique_ptr<AppUnderTest>> apps;
    apps.push_back(std::make_unique<AppUnderTest>("this build", qw::test::bin_dir() / "quenlo-whisper", options.with));
    if (options.against)
        apps.push_back(std::make_unique<AppUnderTest>("against", *options.against / "quenlo-whisper"));
    for (auto& app : apps) {
        if (std::string error = app->start(options.settle); !error.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    qw::app_test::AppSession& first_desktop = apps.front()->session();

    std::vector<Side> sides;
    for (auto& owned : apps) {
        AppUnderTest* app = owned.get();
        sides.push_back({app->name() + ", panel open",
                         [app](auto span, auto& threads, const std::string& pictures) -> std::optional<Cost> {
                             if (!app->show_panel())
                                 return std::nullopt;
                             const auto cost = measure(app->session(), app->pid(), "panel", span, threads, pictures);
                             return app->hide_panel() ? cost : std::nullopt;
                         },
                         {}});
        sides.push_back({app->name() + ", pill shown",
                         [app](auto span, auto& threads, const std::string& pictures) -> std::optional<Cost> {
                             const std::size_t done = app->dictations_done();
                             if (!app->press_key())
                                 return std::nullopt;
                             const auto cost = measure(app->session(), app->pid(), "pille", span, threads, pictures);
                             // The silent recording is dropped before the next side begins.
                             if (!app->release_key() ||
                                 !qw::test::eventually([&] { return app->dictations_done() > done; }))
                                 return std::nullopt;
                             return cost;
                         },
                         {}});
    }
    sides.push_back({"reference (bare, 2 px moving)",
                     [&first_desktop](auto span, auto& threads, const std::string& pictures) -> std::optional<Cost> {
                         auto bare = start_bare_window(first_desktop.options(), {"--animated"});
                         if (!bare)
                             return std::nullopt;
                         return measure(first_desktop, bare->pid(), "bare", span, threads, pictures);
                     },
                     {}});

    std::printf("CPU in %% of one core, %d rounds of %lld s per side, order turning each round\n", options.rounds,
                static_cast<long long>(options.per_side.count()));
    for (const auto& [variable, value] : options.with)
        std::printf("this build runs with %s=%s\n", variable.c_str(), value.c_str());
    std::printf("%-34s %8s %8s %8s %8s   load\n", "round / side", "web", "app", "X+comp", "frames/s");
    for (int round = 0; round < options.rounds; ++round) {
        for (std::size_t step = 0; step < sides.size(); ++step) {
            Side& side = sides[(std::size_t(round) + step) % sides.size()];
            std::string pictures;
            if (options.screenshots && round == 0) {
                fs::create_directories(*options.screenshots);
                std::string name = side.name;
                std::ranges::replace_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '-');
                pictures = (*options.screenshots / name).string();
            }
            const auto cost = side.run(options.per_side, side.series.threads, pictures);
            if (!cost) {
                std::fprintf(stderr, "round %d: %s could not be measured\n", round + 1, side.name.c_str());
                return 1;
            }
            side.series.add(*cost, options.per_side);
            std::printf("%2d %-31s %8.1f %8.1f %8.1f %8.1f   %s%s\n", round + 1, side.name.c_str(), cost->web,
                        cost->app, cost->desktop, cost->frames, load_average().c_str(),
                        cost->web_process_ended ? "   (a web process ended)" : "");
        }
        for (auto& app : apps) {
            if (!app->running()) {
                std::fprintf(stderr, "%s: the application ended during the measurement\n", app->name().c_str());
                return 1;
            }
        }
    }

    for (const Side& side : sides) {
        Report::heads(side.name + ", per round");
        report.figure("web processes", side.series.web, "%", "", 1);
        report.figure("application process", side.series.app, "%", "", 1);
        report.figure("X server and compositor", side.series.desktop, "%", "", 1);
        report.figure("frames shown", side.series.frames, "/s", "", 1);
        report.figure("web processes per frame shown", per_frame(side.series), "%", "", 3);
        if (side.series.web_processes_ended > 0)
            std::printf("  a web process ended in %d of the rounds\n", side.series.web_processes_ended);
    }
    const Side& reference = sides.back();
    Report::heads("web processes, ratio per round");
    for (std::size_t i = 0; i + 1 < sides.size(); ++i)
        report.figure(sides[i].name + " / reference", ratios(sides[i].series.web, reference.series.web));
    if (options.against) {
        report.figure("this build / against, panel open", ratios(sides[0].series.web, sides[2].series.web), "",
                      "   target <= 0.5");
        report.figure("this build / against, pill shown", ratios(sides[1].series.web, sides[3].series.web), "",
                      "   target <= 0.5");
        report.figure("the same per frame shown, panel open",
                      ratios(per_frame(sides[0].series), per_frame(sides[2].series)));
        report.figure("the same per frame shown, pill shown",
                      ratios(per_frame(sides[1].series), per_frame(sides[3].series)));
    }

    std::printf("\nweb processes by thread, all rounds (scheduler time):\n"
                "  name                 thread  %% of one core  on a CPU per s\n");
    for (const Side& side : sides)
        print_threads(side.name.c_str(), side.series.threads, side.series.seconds);
    return report.end();
}
