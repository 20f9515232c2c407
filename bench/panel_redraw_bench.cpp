// What the panel page costs to draw a full history: the real panel window of the whole shell
// (in this process, on a private desktop) receives real state pushes from the backend, and the
// page itself takes the times around its update() (the synchronous redraw with layout, and the
// next animation frame after it). Each round times a push of 500 entries of 200 characters and a
// push of an empty history, their order turning each round; before each timed push the page is
// given a history of one entry, so every timed push changes the history (the page redraws only
// then) and starts from the same page. Every sample is checked: the page must have redrawn and
// show as many entries as were pushed. Then a search is typed with real key presses, in turning
// order over the 500 entries and over an empty history, and each keystroke's redraw is timed the
// same way and checked against the number of entries the query matches. The page's clock has
// 1 ms steps: a redraw shorter than a step counts as one step in a ratio's divisor.
//
// Usage: panel_redraw_bench [rounds (15)] [typing rounds (4)]
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "page_driver.h"
#include "process_figures.h"

namespace {

using namespace std::chrono_literals;
using namespace qw;
using namespace qw::app_test;
using nlohmann::json;

using qw::bench::Spread;
using qw::bench::spread;

std::string loadavg()
{
    return qw::bench::load_average();
}

void print(const char* what, const std::vector<double>& values, const char* unit, const char* note = "")
{
    const Spread s = spread(values);
    std::printf("  %-44s median %8.3f %s   min %8.3f   max %8.3f%s\n", what, s.median, unit, s.min, s.max, note);
}

double median(const std::vector<double>& values)
{
    return spread(values).median;
}

// The page clock's step (performance.now() is coarsened to whole milliseconds).
constexpr double CLOCK_STEP_MS = 1.0;

double ratio(double over_full, double over_empty)
{
    return over_full / std::max(over_empty, CLOCK_STEP_MS);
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

// How many entries the page lists for a query, by its rule (trimmed, case ignored; the texts
// here are ASCII).
int matches(const std::vector<Eintrag>& history, std::string query)
{
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!query.empty() && blank(query.back()))
        query.pop_back();
    while (!query.empty() && blank(query.front()))
        query.erase(query.begin());
    std::ranges::transform(query, query.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    int count = 0;
    for (const Eintrag& entry : history) {
        std::string text = entry.text;
        std::ranges::transform(text, text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (query.empty() || text.find(query) != std::string::npos)
            ++count;
    }
    return count;
}

// One timing the page took: [synchronous ms, to next frame ms, entries pushed or query length,
// entries drawn, whether the history was new to the page, "push" or "key"].
struct Sample {
    double sync = 0;
    double frame = 0;
    int size = 0;
    int drawn = 0;
    bool redrawn = false;
    bool keystroke = false;
};

std::vector<Sample> take_samples(ShellSession& shell, std::size_t at_least)
{
    json timings;
    (void)test::eventually([&] {
        timings = page_json(shell, "panel", "window.__mess");
        return timings.is_array() && timings.size() >= at_least;
    });
    (void)shell.eval("panel", "window.__mess=[];true");
    std::vector<Sample> samples;
    if (!timings.is_array())
        return samples;
    for (const json& t : timings)
        samples.push_back({t[0].get<double>(), t[1].get<double>(), t[2].get<int>(), t[3].get<int>(), t[4].get<bool>(),
                           t[5].get<std::string>() == "key"});
    return samples;
}

// Drops the timings of whatever the page drew within the window: for keys that may redraw or not.
void discard_samples_within(ShellSession& shell, std::chrono::milliseconds window)
{
    (void)test::never_within(window, [&] {
        const json timings = page_json(shell, "panel", "window.__mess");
        return timings.is_array() && !timings.empty();
    });
    (void)shell.eval("panel", "window.__mess=[];true");
}

// Pushes the history and returns the page's timing of it; nullopt (with the reason printed) when
// the page did not redraw exactly that history.
std::optional<Sample> timed_push(ShellSession& shell, const std::vector<Eintrag>& history)
{
    set_history(shell, history);
    const std::vector<Sample> samples = take_samples(shell, 1);
    if (samples.size() != 1) {
        std::fprintf(stderr, "%zu timings for one push of %zu entries\n", samples.size(), history.size());
        return std::nullopt;
    }
    const Sample& sample = samples.front();
    if (!sample.redrawn || sample.size != int(history.size()) || sample.drawn != int(history.size())) {
        std::fprintf(stderr, "a push of %zu entries: page redrew %d, got %d entries, shows %d\n", history.size(),
                     int(sample.redrawn), sample.size, sample.drawn);
        return std::nullopt;
    }
    return sample;
}

struct Typing {
    std::vector<double> sync;
    std::vector<double> frame;
};

// Types the query into the search field over the history; false (with the reason printed) when
// a keystroke's redraw is missing or shows another number of entries than the query matches.
bool type_search(ShellSession& shell, const std::vector<Eintrag>& history, const std::string& query, Typing& typing,
                 const std::vector<Eintrag>& one)
{
    // An empty field (the last round's query would filter the list), then a history new to the page.
    (void)shell.eval("panel", "document.getElementById('suche').value='';true");
    if (!timed_push(shell, one) || !timed_push(shell, history))
        return false;
    if (!click_into(shell, "panel", "#suche")) {
        std::fprintf(stderr, "the search field did not take the keyboard focus\n");
        return false;
    }
    (void)press_keys(shell, {"ctrl+a", "BackSpace"});
    discard_samples_within(shell, 3s);
    (void)shell.desktop().xdotool({"type", "--delay", "150", query});
    std::vector<Sample> samples = take_samples(shell, query.size());
    std::erase_if(samples, [](const Sample& sample) { return !sample.keystroke; });
    if (samples.size() != query.size()) {
        std::fprintf(stderr, "%zu redraws for %zu keystrokes\n", samples.size(), query.size());
        return false;
    }
    for (const Sample& sample : samples) {
        const std::string typed = query.substr(0, std::size_t(sample.size));
        const int expected = history.empty() ? 0 : matches(history, typed);
        if (sample.drawn != expected) {
            std::fprintf(stderr, "\"%s\" over %zu entries: %d shown, %d match\n", typed.c_str(), history.size(),
                         sample.drawn, expected);
            return false;
        }
        typing.sync.push_back(sample.sync);
        typing.frame.push_back(sample.frame);
    }
    return true;
}

int fail(const char* why)
{
    std::fprintf(stderr, "%s\n", why);
    ShellSession::end();
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const int typing_rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
    const std::string load_at_start = loadavg();

    ShellSession& shell = ShellSession::get();
    if (!shell.error().empty()) {
        std::fprintf(stderr, "session: %s\n", shell.error().c_str());
        return 1;
    }
    if (!shell.page_ready("panel") || !panel_shown(shell) || !page_shows(shell, "panel", "zustand!==null", true))
        return fail("the panel page did not come up");
    // The page's own clock around each update() the backend calls, and around each search
    // redraw, with what was drawn: the entries in the list, and whether the history was new.
    (void)shell.eval("panel", R"(
        window.__mess = [];
        var __update = window.quenlo.update;
        var __zuletzt = null;
        function __gezeigt() { return document.querySelectorAll('#verlauf .eintrag').length; }
        window.quenlo.update = function (s) {
          var neu = JSON.stringify(s.verlauf || []);
          var anders = neu !== __zuletzt;
          __zuletzt = neu;
          var t0 = performance.now();
          __update(s);
          void document.body.offsetHeight;
          var t1 = performance.now();
          var n = __gezeigt();
          requestAnimationFrame(function () {
            window.__mess.push([t1 - t0, performance.now() - t0, (s.verlauf || []).length, n, anders, 'push']);
          });
        };
        var __eingabe = 0;
        document.addEventListener('input', function () { __eingabe = performance.now(); }, true);
        document.addEventListener('input', function () {
          var t0 = __eingabe;
          void document.body.offsetHeight;
          var t1 = performance.now();
          var q = document.getElementById('suche').value.length;
          var n = __gezeigt();
          requestAnimationFrame(function () { window.__mess.push([t1 - t0, performance.now() - t0, q, n, true, 'key']); });
        });
        true)");

    const std::vector<Eintrag> full = full_history();
    const std::vector<Eintrag> one = {Eintrag{"Davor", "09:14", ""}};
    std::vector<double> full_sync, full_frame, empty_sync, empty_frame, ratio_sync, ratio_frame;
    std::printf("Panel redraw in the real panel page (WebKitGTK under Xvfb), %d rounds, order turning each round\n",
                rounds);
    std::printf("round   500 entries: update  frame   empty: update  frame   ratio: update  frame   load\n");
    for (int round = 0; round < rounds; ++round) {
        Sample full_sample;
        Sample empty_sample;
        for (int step = 0; step < 2; ++step) {
            const bool is_full = (step == 0) == (round % 2 == 0);
            // From the same page each time, and a change every time.
            if (!timed_push(shell, one))
                return fail("the page did not draw the one-entry history");
            auto sample = timed_push(shell, is_full ? full : std::vector<Eintrag>{});
            if (!sample)
                return fail("a timed push was not drawn as pushed");
            (is_full ? full_sample : empty_sample) = *sample;
        }
        full_sync.push_back(full_sample.sync);
        empty_sync.push_back(empty_sample.sync);
        full_frame.push_back(full_sample.frame);
        empty_frame.push_back(empty_sample.frame);
        ratio_sync.push_back(ratio(full_sample.sync, empty_sample.sync));
        ratio_frame.push_back(ratio(full_sample.frame, empty_sample.frame));
        std::printf("%5d   %19.2f %6.2f   %13.2f %6.2f   %13.2f %6.2f   %s\n", round + 1, full_sample.sync,
                    full_sample.frame, empty_sample.sync, empty_sample.frame, ratio_sync.back(), ratio_frame.back(),
                    loadavg().c_str());
    }

    // Typing a search, over the full history and over an empty one, in turning order.
    const std::string query = "diktat 49";
    std::vector<double> key_full_sync, key_full_frame, key_empty_sync, key_empty_frame, key_ratio_sync, key_ratio_frame;
    std::printf("\ntyping \"%s\": per keystroke, medians of the round\n", query.c_str());
    std::printf("round   500 entries: redraw  frame   empty: redraw  frame   ratio: redraw  frame   load\n");
    for (int round = 0; round < typing_rounds; ++round) {
        Typing over_full;
        Typing over_empty;
        for (int step = 0; step < 2; ++step) {
            const bool is_full = (step == 0) == (round % 2 == 0);
            if (!type_search(shell, is_full ? full : std::vector<Eintrag>{}, query, is_full ? over_full : over_empty,
                             one))
                return fail("a search was not drawn as typed");
        }
        key_full_sync.insert(key_full_sync.end(), over_full.sync.begin(), over_full.sync.end());
        key_full_frame.insert(key_full_frame.end(), over_full.frame.begin(), over_full.frame.end());
        key_empty_sync.insert(key_empty_sync.end(), over_empty.sync.begin(), over_empty.sync.end());
        key_empty_frame.insert(key_empty_frame.end(), over_empty.frame.begin(), over_empty.frame.end());
        key_ratio_sync.push_back(ratio(median(over_full.sync), median(over_empty.sync)));
        key_ratio_frame.push_back(ratio(median(over_full.frame), median(over_empty.frame)));
        std::printf("%5d   %19.2f %6.2f   %13.2f %6.2f   %13.2f %6.2f   %s\n", round + 1, median(over_full.sync),
                    median(over_full.frame), median(over_empty.sync), median(over_empty.frame),
                    key_ratio_sync.back(), key_ratio_frame.back(), loadavg().c_str());
    }

    std::printf("\nload average at start: %s\n", load_at_start.c_str());
    std::printf("(the page clock has 1 ms steps; a redraw within one step counts as 1 ms in a ratio)\n");
    std::printf("push of 500 entries x 200 characters, and of an empty history (each after one entry), page times:\n");
    print("500 entries, update() with layout", full_sync, "ms");
    print("empty history, update() with layout", empty_sync, "ms");
    print("ratio 500 / empty per round, update()", ratio_sync, "x ");
    print("500 entries, to the next frame", full_frame, "ms");
    print("empty history, to the next frame", empty_frame, "ms");
    print("ratio 500 / empty per round, to the frame", ratio_frame, "x ");
    std::printf("typing \"%s\" (%zu keystrokes over 500 entries, %zu over none, %d rounds):\n", query.c_str(),
                key_full_sync.size(), key_empty_sync.size(), typing_rounds);
    print("500 entries, per keystroke, redraw", key_full_sync, "ms");
    print("empty history, per keystroke, redraw", key_empty_sync, "ms");
    print("ratio 500 / empty per round, redraw", key_ratio_sync, "x ");
    print("500 entries, per keystroke, to the frame", key_full_frame, "ms");
    print("empty history, per keystroke, to the frame", key_empty_frame, "ms");
    print("ratio 500 / empty per round, to the frame", key_ratio_frame, "x ");
    std::printf("load average at end: %s\n", loadavg().c_str());
    ShellSession::end();
    return 0;
}
