// What the panel page costs to draw a full history: the real panel window of the whole shell
// (in this process, on a private desktop) receives real state pushes from the backend, and the
// page itself takes the times around its update() (the synchronous redraw with layout, and the
// next animation frame after it). Pushes with 500 entries of 200 characters alternate with
// pushes of an empty history, their order turning each round; the ratio full ÷ empty is given
// per round. Then a search is typed over the 500 entries with real key presses, and each
// keystroke's redraw is timed the same way.
//
// Usage: panel_redraw_bench [rounds (15)] [typing rounds (3)]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "page_driver.h"

namespace {

using namespace std::chrono_literals;
using namespace qw;
using namespace qw::app_test;
using nlohmann::json;

std::string loadavg()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

struct Spread {
    double median = 0, min = 0, max = 0;
};

Spread spread(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

void print(const char* what, const Spread& s, const char* unit)
{
    std::printf("  %-44s median %8.3f %s   min %8.3f   max %8.3f\n", what, s.median, unit, s.min, s.max);
}

std::vector<Eintrag> full_history()
{
    static const std::string words = " und dann sagte sie dass der Bericht bis Freitag fertig sein muss weil der Kunde wartet";
    std::vector<Eintrag> history;
    for (int i = 0; i < 500; ++i) {
        std::string text = "Diktat " + std::to_string(i);
        while (text.size() < 200)
            text += words;
        text.resize(200);
        history.push_back(Eintrag{text, "09:15", ""});
    }
    return history;
}

// The page's timings since the last call: [synchronous ms, to next frame ms, entries or query length].
json take_timings(ShellSession& shell, std::size_t at_least, std::chrono::milliseconds deadline = 30s)
{
    json timings;
    (void)test::within(deadline, [&] {
        timings = page_json(shell, "panel", "window.__mess");
        return timings.is_array() && timings.size() >= at_least;
    });
    (void)shell.eval("panel", "window.__mess=[];true");
    return timings;
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const int typing_rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string load_at_start = loadavg();

    ShellSession& shell = ShellSession::get();
    if (!shell.error().empty()) {
        std::fprintf(stderr, "session: %s\n", shell.error().c_str());
        return 1;
    }
    if (!shell.page_ready("panel") || !panel_shown(shell) || !page_shows(shell, "panel", "zustand!==null", true, 30s)) {
        std::fprintf(stderr, "the panel page did not come up\n");
        ShellSession::end();
        return 1;
    }
    // The page's own clock around each update() the backend calls, and around each search redraw.
    (void)shell.eval("panel", R"(
        window.__mess = [];
        var __update = window.quenlo.update;
        window.quenlo.update = function (s) {
          var t0 = performance.now();
          __update(s);
          void document.body.offsetHeight;
          var t1 = performance.now();
          requestAnimationFrame(function () {
            window.__mess.push([t1 - t0, performance.now() - t0, (s.verlauf || []).length]);
          });
        };
        var __eingabe = 0;
        document.addEventListener('input', function () { __eingabe = performance.now(); }, true);
        document.addEventListener('input', function () {
          var t0 = __eingabe;
          void document.body.offsetHeight;
          var t1 = performance.now();
          var n = document.getElementById('suche').value.length;
          requestAnimationFrame(function () { window.__mess.push([t1 - t0, performance.now() - t0, n]); });
        });
        true)");

    const std::vector<Eintrag> full = full_history();
    std::vector<double> full_sync, full_frame, empty_sync, empty_frame, ratio_sync, ratio_frame;
    set_history(shell, {});
    (void)take_timings(shell, 0, 2s);
    for (int round = 0; round < rounds; ++round) {
        double sync[2] = {}, frame[2] = {};
        for (int step = 0; step < 2; ++step) {
            const bool is_full = (step == 0) == (round % 2 == 0);
            set_history(shell, is_full ? full : std::vector<Eintrag>{});
            const json timings = take_timings(shell, 1);
            if (!timings.is_array() || timings.empty()) {
                std::fprintf(stderr, "no timing from the page in round %d\n", round);
                ShellSession::end();
                return 1;
            }
            const json& last = timings.back();
            sync[is_full ? 0 : 1] = last[0].get<double>();
            frame[is_full ? 0 : 1] = last[1].get<double>();
        }
        full_sync.push_back(sync[0]);
        empty_sync.push_back(sync[1]);
        full_frame.push_back(frame[0]);
        empty_frame.push_back(frame[1]);
        ratio_sync.push_back(sync[0] / std::max(sync[1], 0.001));
        ratio_frame.push_back(frame[0] / std::max(frame[1], 0.001));
    }

    // Typing a search over the full history.
    set_history(shell, full);
    (void)take_timings(shell, 1);
    std::vector<double> key_sync, key_frame;
    const std::string query = "diktat 49";
    for (int round = 0; round < typing_rounds; ++round) {
        if (!click_into(shell, "panel", "#suche"))
            break;
        (void)press_keys(shell, {"ctrl+a", "BackSpace"});
        (void)take_timings(shell, 1, 3s);
        (void)shell.desktop().xdotool({"type", "--delay", "150", query});
        const json timings = take_timings(shell, query.size());
        for (const json& t : timings) {
            if (t[2].get<int>() == 0)
                continue;
            key_sync.push_back(t[0].get<double>());
            key_frame.push_back(t[1].get<double>());
        }
    }
    const std::string count = page_text(shell, "panel", "document.getElementById('anzahl').textContent");

    std::printf("Panel redraw in the real panel page (WebKitGTK under Xvfb), %d alternating rounds\n", rounds);
    std::printf("load average at start: %s\n", load_at_start.c_str());
    std::printf("push of 500 entries x 200 characters, then of an empty history, page times:\n");
    print("full history, update() with layout", spread(full_sync), "ms");
    print("empty history, update() with layout", spread(empty_sync), "ms");
    print("ratio full / empty, update() with layout", spread(ratio_sync), "x ");
    print("full history, to the next frame", spread(full_frame), "ms");
    print("empty history, to the next frame", spread(empty_frame), "ms");
    print("ratio full / empty, to the next frame", spread(ratio_frame), "x ");
    std::printf("typing \"%s\" over 500 entries (%zu keystrokes, %d rounds; last count \"%s\"):\n", query.c_str(),
                key_sync.size(), typing_rounds, count.c_str());
    print("per keystroke, redraw with layout", spread(key_sync), "ms");
    print("per keystroke, to the next frame", spread(key_frame), "ms");
    std::printf("load average at end: %s\n", loadavg().c_str());
    ShellSession::end();
    return 0;
}
