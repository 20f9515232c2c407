// Memory of the whole application, at rest and after use, each next to its like: bare GTK
// windows with one empty web view (bench/bare_webview.cpp), all on the private desktop of the
// shell tests.
//   At rest: the application started with --autostart, its engine ready and its pages settled,
//   neither page ever drawn; its like is a bare window that is never shown.
//   After use: the same application after three dictations (the pill shown while the key is
//   held and speech plays into the microphone) and one panel show and hide, measured from a
//   minute after the hiding on; its like is a bare window that was shown and hidden again at the
//   moment the panel was, and a bare window that stays shown is printed beside it.
// Each side counts its own process and everything below it (web and network processes) but the
// engine. Two measures, both from each process's smaps_rollup:
//   private: what only that process maps (Private_Clean + Private_Dirty);
//   private dirty: of that, what it has written (Private_Dirty): its heaps and other anonymous
//   memory and the pages of libraries it relocated, which the system cannot take back.
// The clean rest is mostly library code, counted private only while no other process on the
// machine maps the same pages, so it moves with whatever else runs (other programs using the web
// engine share it): judge the dirty measure where the two disagree. Every side is read in every
// round, the order turning each round. The web processes' memory is also split by kind of
// mapping, so what holds it shows.
//
// Usage: app_memory_bench [rounds (7)] [seconds between rounds (5)] [--with NAME=VALUE]...
//                         [--program PATH]
//        app_memory_bench --short   (one dictation, one round, no waiting for things to settle)
// --with puts a variable into the application's environment (to try a setting of the web engine).
// --program measures another build of the application (e.g. an earlier commit's) instead of
// this one, against the same likes.
#include <signal.h>

#include <filesystem>
#include <string_view>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app_at_rest.h"
#include "app_session.h"
#include "app_under_test.h"

namespace {

using namespace qw::bench;
namespace fs = std::filesystem;

constexpr auto AFTER_HIDING = 60s;
constexpr auto PANEL_SHOWN = 5s;  // as long as a user glances at it
constexpr int DICTATIONS = 3;
constexpr const char* SENTENCE = "Guten Morgen, das ist ein ganzer Satz zum Diktieren.";

struct Options {
    bool quick = false;
    int rounds = 7;
    std::chrono::seconds pause{5};
    std::map<std::string, std::string> with;  // added to the application's environment
    std::filesystem::path program = qw::test::bin_dir() / "quenlo-whisper";
};

// --with and --program are taken out here; the rest is read as every benchmark of the suite reads it.
Options read_options(int argc, char** argv)
{
    Options options;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--program" && i + 1 < argc)
            options.program = std::filesystem::absolute(argv[++i]);
        else if (!read_setting(i, argc, argv, options.with))
            rest.push_back(argv[i]);
    }
    const Run run(int(rest.size()), rest.data());
    options.quick = run.is_short();
    options.rounds = run.number(0, 7, 1);
    options.pause = std::chrono::seconds(run.number(1, 5, 0, 0));
    return options;
}

// Private and private dirty memory, in MiB.
struct Memory {
    double all = 0;
    double dirty = 0;

    Memory& operator+=(const Memory& other)
    {
        all += other.all;
        dirty += other.dirty;
        return *this;
    }
};

// A process's memory from its smaps_rollup; nothing when it is gone.
Memory memory_of(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/smaps_rollup");
    Memory memory;
    for (std::string line; std::getline(file, line);) {
        const double mib = std::atof(line.c_str() + line.find(':') + 1) / 1024.0;
        if (line.starts_with("Private_Dirty:")) {
            memory.all += mib;
            memory.dirty += mib;
        } else if (line.starts_with("Private_Clean:")) {
            memory.all += mib;
        }
    }
    return memory;
}

// What a process holds privately, by kind of mapping.
using Kinds = std::map<std::string, Memory>;

std::string kind_of(const std::string& path)
{
    if (path.empty())
        return "anonymous";
    if (path == "[heap]")
        return "heap (brk)";
    if (path.starts_with("["))
        return "stack and other";
    if (path.starts_with("/memfd:") || path.starts_with("/dev/shm"))
        return "shared-memory files";
    if (path.find(".so") != std::string::npos)
        return "libraries";
    return "other files";
}

Kinds memory_by_kind(pid_t pid)
{
    Kinds kinds;
    std::ifstream file("/proc/" + std::to_string(pid) + "/smaps");
    std::string kind;
    for (std::string line; std::getline(file, line);) {
        // A mapping's head line: "start-end perms offset dev inode [path]"; field lines are
        // "Name:   value kB".
        const auto first_space = line.find(' ');
        const auto colon = line.find(':');
        if (first_space != std::string::npos && line.find('-') < first_space && (colon == std::string::npos || colon > first_space)) {
            std::size_t at = 0;
            for (int field = 0; field < 5 && at != std::string::npos; ++field)
                at = line.find_first_not_of(' ', line.find(' ', at));
            kind = kind_of(at == std::string::npos ? std::string() : line.substr(at));
            continue;
        }
        const double mib = std::atof(line.c_str() + colon + 1) / 1024.0;
        if (line.starts_with("Private_Dirty:"))
            kinds[kind] += Memory{mib, mib};
        else if (line.starts_with("Private_Clean:"))
            kinds[kind] += Memory{mib, 0};
    }
    return kinds;
}

struct Group {
    Memory total;
    std::vector<std::pair<std::string, Memory>> processes;
    Kinds web_kinds;  // the web processes' memory by kind of mapping
};

Group read_memory(const std::vector<pid_t>& pids, bool by_kind)
{
    Group group;
    for (pid_t pid : pids) {
        const Memory memory = memory_of(pid);
        const std::string name = process_name(pid);
        group.total += memory;
        group.processes.emplace_back(name, memory);
        if (by_kind && name.starts_with("WebKitWebProces"))
            for (const auto& [kind, value] : memory_by_kind(pid))
                group.web_kinds[kind] += value;
    }
    return group;
}

std::vector<pid_t> with_descendants(pid_t root)
{
    std::vector<pid_t> pids{root};
    for (pid_t pid : descendants(root))
        pids.push_back(pid);
    return pids;
}

std::vector<pid_t> app_group(pid_t app)
{
    std::vector<pid_t> pids{app};
    for (pid_t pid : parts_of(app).web)
        pids.push_back(pid);
    return pids;
}

void print_group(const std::string& what, const Group& group)
{
    std::printf("  %s: %.1f MiB private, %.1f MiB of it dirty\n", what.c_str(), group.total.all, group.total.dirty);
    for (const auto& [name, memory] : group.processes)
        std::printf("    %-18s %7.1f %7.1f\n", name.c_str(), memory.all, memory.dirty);
    if (group.web_kinds.empty())
        return;
    std::printf("    web processes by kind of mapping:\n");
    for (const auto& [kind, memory] : group.web_kinds)
        std::printf("      %-20s %7.1f %7.1f\n", kind.c_str(), memory.all, memory.dirty);
}

// One side of a state, read in every round.
struct Side {
    std::string name;
    std::function<std::vector<pid_t>()> pids;
    std::vector<double> all;
    std::vector<double> dirty;
    Group last;
};

bool measure(const char* state, std::vector<Side>& sides, const Options& options,
             const std::function<bool()>& all_running)
{
    std::printf("\n%s: memory in MiB (private / private dirty), %d rounds %lld s apart, order turning each round\n",
                state, options.rounds, static_cast<long long>(options.pause.count()));
    std::printf("round");
    for (const Side& side : sides)
        std::printf("  %24s", side.name.c_str());
    std::printf("   load\n");
    for (int round = 0; round < options.rounds; ++round) {
        if (round > 0)
            std::this_thread::sleep_for(options.pause);
        for (std::size_t step = 0; step < sides.size(); ++step) {
            Side& side = sides[(std::size_t(round) + step) % sides.size()];
            side.last = read_memory(side.pids(), round + 1 == options.rounds);
        }
        if (!all_running()) {
            std::fprintf(stderr, "a process ended during the measurement\n");
            return false;
        }
        std::printf("%5d", round + 1);
        for (Side& side : sides) {
            side.all.push_back(side.last.total.all);
            side.dirty.push_back(side.last.total.dirty);
            std::printf("  %15.1f / %6.1f", side.last.total.all, side.last.total.dirty);
        }
        std::printf("   %s\n", load_average().c_str());
    }
    return true;
}

std::vector<double> ratios(const std::vector<double>& top, const std::vector<double>& bottom)
{
    std::vector<double> values;
    for (std::size_t i = 0; i < top.size() && i < bottom.size(); ++i)
        values.push_back(top[i] / bottom[i]);
    return values;
}

void report_state(Report& report, const char* state, const std::vector<Side>& sides, const char* target_note)
{
    Report::heads(std::string(state) + ", MiB per round");
    for (const Side& side : sides) {
        report.figure(side.name + ", private", side.all, "MiB", "", 1);
        report.figure(side.name + ", private dirty", side.dirty, "MiB", "", 1);
    }
    Report::heads(std::string(state) + ", ratios per round");
    for (std::size_t i = 1; i < sides.size(); ++i) {
        const char* note = i == sides.size() - 1 ? target_note : "";
        report.figure(sides[0].name + " / " + sides[i].name + ", private", ratios(sides[0].all, sides[i].all), "", note);
        report.figure(sides[0].name + " / " + sides[i].name + ", private dirty", ratios(sides[0].dirty, sides[i].dirty),
                      "", note);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const Options options = read_options(argc, argv);
    Report report;

    AppUnderTest app("application", options.program, options.with);
    if (std::string error = app.start(options.quick ? SHORT_SETTLE : SETTLE); !error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    qw::app_test::AppSession& session = app.session();
    auto never_shown = start_bare_window(session.options(), {"--hidden"});
    auto shown = start_bare_window(session.options());
    auto shown_then_hidden = start_bare_window(session.options());
    if (!never_shown || !shown || !shown_then_hidden) {
        std::fprintf(stderr, "a bare web view did not come up\n");
        return 1;
    }
    if (!options.quick)
        std::this_thread::sleep_for(SETTLE);
    const auto all_running = [&] {
        return app.running() && never_shown->running() && shown->running() && shown_then_hidden->running();
    };
    for (const auto& [variable, value] : options.with)
        std::printf("the application runs with %s=%s\n", variable.c_str(), value.c_str());

    const pid_t app_pid = app.pid();
    std::vector<Side> at_rest{{"application", [&] { return app_group(app_pid); }, {}, {}, {}},
                              {"bare, never shown", [&] { return with_descendants(never_shown->pid()); }, {}, {}, {}}};
    if (!measure("at rest", at_rest, options, all_running))
        return 1;

    // Use: dictations with the pill, then the panel shown and hidden.
    const fs::path speech = session.speech(SENTENCE);
    if (speech.empty()) {
        std::fprintf(stderr, "no speech to dictate (espeak-ng)\n");
        return 1;
    }
    for (int i = 0; i < (options.quick ? 1 : DICTATIONS); ++i) {
        if (!app.dictate(speech)) {
            std::fprintf(stderr, "dictation %d did not finish\n%s\n", i + 1, session.log().c_str());
            return 1;
        }
    }
    if (!app.show_panel()) {
        std::fprintf(stderr, "the panel did not show\n");
        return 1;
    }
    std::this_thread::sleep_for(options.quick ? 1s : PANEL_SHOWN);
    if (!app.hide_panel()) {
        std::fprintf(stderr, "the panel did not hide\n");
        return 1;
    }
    shown_then_hidden->signal(SIGUSR1);  // the bare window hides as the panel did
    if (!options.quick)
        std::this_thread::sleep_for(AFTER_HIDING);

    std::vector<Side> after_use{
        {"application", [&] { return app_group(app_pid); }, {}, {}, {}},
        {"bare, shown, hidden", [&] { return with_descendants(shown_then_hidden->pid()); }, {}, {}, {}},
        {"bare, shown", [&] { return with_descendants(shown->pid()); }, {}, {}, {}}};
    if (!measure("after use (a minute after the panel was hidden)", after_use, options, all_running))
        return 1;

    report_state(report, "at rest", at_rest, "");
    report_state(report, "after use", after_use, "   target <= 1.2");
    report.figure("after use / at rest, application, private", ratios(after_use[0].all, at_rest[0].all));
    report.figure("after use / at rest, application, private dirty", ratios(after_use[0].dirty, at_rest[0].dirty));

    std::printf("\nthe last round by process (MiB private, private dirty), at rest:\n");
    for (const Side& side : at_rest)
        print_group(side.name, side.last);
    std::printf("\nthe last round by process (MiB private, private dirty), after use:\n");
    for (const Side& side : after_use)
        print_group(side.name, side.last);
    return report.end();
}
