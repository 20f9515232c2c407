// Private memory of the whole application at rest, next to a bare GTK window with one empty web
// view (bench/bare_webview.cpp), both on the private desktop of the shell tests. The application
// is started with --autostart (panel hidden), its engine ready and its pages settled; the bare
// window is shown with its page loaded and has settled as long. A second bare window that is
// never shown stands beside them, as the application's windows are hidden at rest (a shown page
// keeps what it draws with). Each side counts its own process and everything below it (web and
// network processes, sandbox helpers) but the engine; memory is what only that process holds
// (Private_Clean + Private_Dirty of smaps_rollup). All are read in every round, the order
// turning each round.
//
// Usage: app_memory_bench [rounds (7)] [seconds between rounds (5)]
//        app_memory_bench --short     (one round, right after the processes are up)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app_at_rest.h"
#include "app_session.h"

namespace {

using namespace qw::bench;

struct Group {
    double mib = 0;
    std::vector<std::pair<std::string, double>> processes;
};

Group read_memory(const std::vector<pid_t>& pids)
{
    Group group;
    for (pid_t pid : pids) {
        const double mib = private_memory_mib(pid);
        group.mib += mib;
        group.processes.emplace_back(process_name(pid), mib);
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

void print_group(const char* what, const Group& group)
{
    std::printf("  %s: %.1f MiB\n", what, group.mib);
    for (const auto& [name, mib] : group.processes)
        std::printf("    %-18s %7.1f MiB\n", name.c_str(), mib);
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const Run run(argc, argv);
    const int rounds = run.number(0, 7, 1);
    const auto pause = std::chrono::seconds(run.number(1, 5, 0, 0));
    Report report;

    AppAtRest rest(AppAtRest::Sleeper::None, run.pick(SETTLE, SHORT_SETTLE));
    if (!rest.error.empty()) {
        std::fprintf(stderr, "%s\n", rest.error.c_str());
        return 1;
    }
    const std::string program = (qw::test::build_dir() / "bench" / "bare_webview").string();
    qw::test::Child bare({program}, rest.session().options());
    qw::test::Child hidden({program, "--hidden"}, rest.session().options());
    if (!qw::test::eventually([&] { return bare.stdout_text().find('\n') != std::string::npos; }) ||
        !qw::test::eventually([&] { return hidden.stdout_text().find('\n') != std::string::npos; })) {
        std::fprintf(stderr, "a bare web view did not come up\n");
        return 1;
    }
    std::this_thread::sleep_for(run.pick(SETTLE, SHORT_SETTLE));

    std::printf("private memory at rest, MiB, %d rounds %lld s apart, order turning each round\n", rounds,
                static_cast<long long>(pause.count()));
    std::printf("round       app   bare web view   hidden bare   app / bare   app / hidden bare   load\n");
    std::vector<double> app_mib;
    std::vector<double> bare_mib;
    std::vector<double> hidden_mib;
    std::vector<double> ratios;
    std::vector<double> hidden_ratios;
    Group last_app;
    Group last_bare;
    Group last_hidden;
    for (int round = 0; round < rounds; ++round) {
        if (round > 0)
            std::this_thread::sleep_for(pause);
        std::vector<pid_t> app_group{rest.app()};
        for (pid_t pid : parts_of(rest.app()).web)
            app_group.push_back(pid);
        const std::vector<pid_t> bare_group = with_descendants(bare.pid());
        const std::vector<pid_t> hidden_group = with_descendants(hidden.pid());
        const std::function<void()> readings[] = {[&] { last_app = read_memory(app_group); },
                                                  [&] { last_bare = read_memory(bare_group); },
                                                  [&] { last_hidden = read_memory(hidden_group); }};
        for (int step = 0; step < 3; ++step)
            readings[(round + step) % 3]();
        if (!rest.app_running() || !bare.running() || !hidden.running()) {
            std::fprintf(stderr, "a process ended during the measurement\n");
            return 1;
        }
        app_mib.push_back(last_app.mib);
        bare_mib.push_back(last_bare.mib);
        hidden_mib.push_back(last_hidden.mib);
        ratios.push_back(last_app.mib / last_bare.mib);
        hidden_ratios.push_back(last_app.mib / last_hidden.mib);
        std::printf("%5d  %8.1f  %14.1f  %12.1f  %11.2f  %18.2f   %s\n", round + 1, last_app.mib, last_bare.mib,
                    last_hidden.mib, ratios.back(), hidden_ratios.back(), load_average().c_str());
    }

    Report::heads("private memory, and its ratios per round");
    report.figure("application", app_mib, "MiB", "", 1);
    report.figure("bare web view", bare_mib, "MiB", "", 1);
    report.figure("hidden bare web view", hidden_mib, "MiB", "", 1);
    report.figure("application / bare web view", ratios, "", "   target <= 1.0");
    report.figure("application / hidden bare web view", hidden_ratios);
    std::printf("\nthe last round by process:\n");
    print_group("application", last_app);
    print_group("bare web view", last_bare);
    print_group("hidden bare web view", last_hidden);
    return report.end();
}
