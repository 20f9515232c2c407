// What the panel page costs to draw a full history, against the plainest drawing of the same list:
// the real panel window of the whole shell (in this process, on a private desktop) receives real
// state pushes from the backend, and the page itself takes the times around its update() (the
// synchronous redraw with layout, and the next animation frame after it). The reference does
// comparable work in the same list element: a loop that writes the same entries in the page's
// markup (same classes, so the same look and layout) with one innerHTML and nothing else; its
// times are taken the same way. So "page / reference" is what the page's own code adds to
// drawing the list.
//
// Each round times, in an order that turns each round, a push of 500 entries of 200 characters,
// the reference drawing them, and a push of an empty history (its time alone: it draws nothing to
// compare with). Before each, the page is given a history of one entry, so every timed push
// changes the history (the page redraws only then) and all start from the same page. Every
// sample is checked: the list must show as many entries as were drawn. Then a search is typed
// with real key presses over the 500 entries, and the reference draws the same filtered and
// marked lists for the same queries, in turning order; each keystroke's redraw is timed and
// checked against the number of entries the query matches. The page's clock has 1 ms steps.
//
// Usage: panel_redraw_bench [rounds (15)] [typing rounds (4)]
//        panel_redraw_bench --short   (20 entries, one round of each, a two-letter search)
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_run.h"
#include "core/app_state.h"
#include "page_driver.h"

namespace {

using namespace std::chrono_literals;
using namespace qw;
using namespace qw::app_test;
using nlohmann::json;

std::vector<Eintrag> full_history(int entries)
{
    static const std::string words = " und dann sagte sie dass der Bericht bis Freitag fertig sein muss weil der Kunde wartet";
    std::vector<Eintrag> history;
    for (int i = 0; i < entries; ++i) {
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

// One timing the page took: synchronous ms, ms to the next frame, entries pushed (or query
// length), entries the list shows, whether the history was new to the page, and what was timed.
struct Sample {
    double sync = 0;
    double frame = 0;
    int size = 0;
    int drawn = 0;
    bool redrawn = false;
    std::string kind;  // "push", "key" or "ref"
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
                           t[5].get<std::string>()});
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

// The page's side and the reference in one place, with the history the page holds now (so every
// preparation is a change the page redraws).
class Panel {
public:
    explicit Panel(ShellSession& shell) : shell_(shell) {}

    // Pushes the history and returns the page's timing of it; nullopt (with the reason printed)
    // when the page did not redraw exactly that history.
    std::optional<Sample> push(const std::vector<Eintrag>& history)
    {
        set_history(shell_, history);
        shown_ = history;
        const std::vector<Sample> samples = take_samples(shell_, 1);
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

    // A history of one entry that differs from the one the page holds: the page redraws it.
    bool prepare()
    {
        static const std::vector<Eintrag> one = {Eintrag{"Davor", "09:14", ""}};
        static const std::vector<Eintrag> other = {Eintrag{"Davor auch", "09:14", ""}};
        const bool same = shown_.size() == 1 && shown_.front().text == one.front().text;
        if (!push(same ? other : one)) {
            std::fprintf(stderr, "the page did not draw a one-entry history\n");
            return false;
        }
        return true;
    }

    // The reference draws the history's entries that match the query into the page's list; its
    // timing, checked like a push's. The page's own list is not restored (see restore()).
    std::optional<Sample> reference(const std::vector<Eintrag>& history, const std::string& query)
    {
        json texts = json::array();
        for (const Eintrag& entry : history)
            texts.push_back({entry.text, entry.zeit});
        (void)shell_.eval("panel", "window.__referenzDaten=" + texts.dump() + ";true");
        (void)shell_.eval("panel", "window.__referenz(" + js_string(query) + ");true");
        const std::vector<Sample> samples = take_samples(shell_, 1);
        const int expected = matches(history, query);
        if (samples.size() != 1 || samples.front().kind != "ref" || samples.front().drawn != expected) {
            std::fprintf(stderr, "the reference did not draw the %d entries for \"%s\"\n", expected, query.c_str());
            return std::nullopt;
        }
        return samples.front();
    }

    // The page draws its list from its own state again, after the reference wrote into it.
    void restore() { (void)shell_.eval("panel", "zeichnen();window.__mess=[];true"); }

private:
    ShellSession& shell_;
    std::vector<Eintrag> shown_;
};

struct Times {
    std::vector<double> sync;
    std::vector<double> frame;
    void add(const Sample& sample)
    {
        sync.push_back(sample.sync);
        frame.push_back(sample.frame);
    }
};

// Types the query into the search field over the history; false (with the reason printed) when
// a keystroke's redraw is missing or shows another number of entries than the query matches.
bool type_search(ShellSession& shell, Panel& panel, const std::vector<Eintrag>& history, const std::string& query,
                 Times& typing)
{
    // An empty field (the last round's query would filter the list), then a history new to the page.
    (void)shell.eval("panel", "document.getElementById('suche').value='';true");
    if (!panel.prepare() || !panel.push(history))
        return false;
    if (!click_into(shell, "panel", "#suche")) {
        std::fprintf(stderr, "the search field did not take the keyboard focus\n");
        return false;
    }
    (void)press_keys(shell, {"ctrl+a", "BackSpace"});
    discard_samples_within(shell, 3s);
    (void)shell.desktop().xdotool({"type", "--delay", "150", query});
    std::vector<Sample> samples = take_samples(shell, query.size());
    std::erase_if(samples, [](const Sample& sample) { return sample.kind != "key"; });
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
        typing.add(sample);
    }
    (void)shell.eval("panel", "document.getElementById('suche').value='';zeichnen();window.__mess=[];true");
    return true;
}

// The reference draws the lists the same keystrokes would, one query after another, starting from
// the page's full list.
bool reference_search(Panel& panel, const std::vector<Eintrag>& history, const std::string& query, Times& typing)
{
    if (!panel.prepare() || !panel.push(history))
        return false;
    for (std::size_t length = 1; length <= query.size(); ++length) {
        auto sample = panel.reference(history, query.substr(0, length));
        if (!sample)
            return false;
        typing.add(*sample);
    }
    panel.restore();
    return true;
}

// Per round: the page's value over the reference's.
std::vector<double> ratios(const std::vector<double>& page, const std::vector<double>& reference)
{
    std::vector<double> values;
    for (std::size_t i = 0; i < std::min(page.size(), reference.size()); ++i)
        values.push_back(page[i] / reference[i]);
    return values;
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
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const qw::bench::Run run(argc, argv);
    const int rounds = run.number(0, 15, 1);
    const int typing_rounds = run.number(1, 4, 1);
    const int entries = run.pick(500, 20);
    const std::string query = run.pick<std::string>("diktat 49", "di");
    qw::bench::Report report;

    ShellSession& shell = ShellSession::get();
    if (!shell.error().empty()) {
        std::fprintf(stderr, "session: %s\n", shell.error().c_str());
        return 1;
    }
    if (!shell.page_ready("panel") || !panel_shown(shell) || !page_shows(shell, "panel", "zustand!==null", true))
        return fail("the panel page did not come up");
    // The page's own clock around each update() the backend calls, around each search redraw, and
    // around the reference, with what was drawn: the entries in the list, and whether the history
    // was new.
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
        // The plainest drawing of the same list: the matching entries ([text, time] pairs), their
        // matches marked, in the page's markup, with one innerHTML into the page's list.
        window.__referenz = function (query) {
          var daten = window.__referenzDaten;
          var liste = document.getElementById('verlauf');
          var t0 = performance.now();
          function esc(s) {
            return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
          }
          var q = query.trim().toLowerCase();
          var html = '';
          for (var i = 0; i < daten.length; i++) {
            var text = daten[i][0];
            var klein = text.toLowerCase();
            var at = q ? klein.indexOf(q) : 0;
            if (at < 0) continue;
            var marked = '';
            var done = 0;
            while (q && at >= 0) {
              marked += esc(text.slice(done, at)) + '<mark>' + esc(text.slice(at, at + q.length)) + '</mark>';
              done = at + q.length;
              at = klein.indexOf(q, done);
            }
            marked += esc(text.slice(done));
            html += '<div class="eintrag" data-index="' + i + '" title="Klicken zum Kopieren"><div class="text">' +
              marked + '</div><div class="zeit">' + esc(daten[i][1]) + '</div></div>';
          }
          liste.innerHTML = html;
          void document.body.offsetHeight;
          var t1 = performance.now();
          var n = __gezeigt();
          requestAnimationFrame(function () {
            window.__mess.push([t1 - t0, performance.now() - t0, query.length, n, true, 'ref']);
          });
        };
        true)");

    Panel panel(shell);
    const std::vector<Eintrag> full = full_history(entries);
    Times page_full, reference_full, page_empty;
    std::printf("Panel redraw in the real panel page (WebKitGTK under Xvfb), %d rounds, order turning each round\n",
                rounds);
    std::printf("(ms, update() with layout / to the next frame)\n");
    std::printf("round   page, %d entries   reference, %d entries   page, empty history   page / reference   load\n",
                entries, entries);
    for (int round = 0; round < rounds; ++round) {
        std::optional<Sample> page_sample, reference_sample, empty_sample;
        const bool drawn = qw::bench::in_turn(
            round, {[&] { return panel.prepare() && (page_sample = panel.push(full)).has_value(); },
                    [&] {
                        if (!panel.prepare() || !(reference_sample = panel.reference(full, "")))
                            return false;
                        panel.restore();
                        return true;
                    },
                    [&] { return panel.prepare() && (empty_sample = panel.push({})).has_value(); }});
        if (!drawn)
            return fail("a timed drawing was not drawn as asked");
        page_full.add(*page_sample);
        reference_full.add(*reference_sample);
        page_empty.add(*empty_sample);
        std::printf("%5d   %7.2f / %7.2f   %9.2f / %9.2f   %9.2f / %7.2f   %7.2f / %6.2f   %s\n", round + 1,
                    page_sample->sync, page_sample->frame, reference_sample->sync, reference_sample->frame,
                    empty_sample->sync, empty_sample->frame, page_sample->sync / reference_sample->sync,
                    page_sample->frame / reference_sample->frame, qw::bench::load_average().c_str());
    }

    // Typing a search over the full history, and the reference drawing the same queries.
    Times page_keys, reference_keys;
    std::vector<double> key_ratio_sync, key_ratio_frame;
    std::printf("\ntyping \"%s\" over %d entries: all keystrokes of the round together\n", query.c_str(), entries);
    std::printf("round   page   reference (ms, redraws / to the next frames)   page / reference   load\n");
    for (int round = 0; round < typing_rounds; ++round) {
        Times page_round, reference_round;
        if (!qw::bench::in_turn(round, {[&] { return type_search(shell, panel, full, query, page_round); },
                                        [&] { return reference_search(panel, full, query, reference_round); }}))
            return fail("a search was not drawn as typed");
        const auto total = [](const std::vector<double>& values) {
            double sum = 0;
            for (double value : values)
                sum += value;
            return sum;
        };
        page_keys.sync.insert(page_keys.sync.end(), page_round.sync.begin(), page_round.sync.end());
        page_keys.frame.insert(page_keys.frame.end(), page_round.frame.begin(), page_round.frame.end());
        reference_keys.sync.insert(reference_keys.sync.end(), reference_round.sync.begin(), reference_round.sync.end());
        reference_keys.frame.insert(reference_keys.frame.end(), reference_round.frame.begin(),
                                    reference_round.frame.end());
        // Over the round's keystrokes together: one keystroke's redraw can be within a clock step.
        key_ratio_sync.push_back(total(page_round.sync) / total(reference_round.sync));
        key_ratio_frame.push_back(total(page_round.frame) / total(reference_round.frame));
        std::printf("%5d   %7.1f / %7.1f   %7.1f / %7.1f   %23.2f / %6.2f   %s\n", round + 1, total(page_round.sync),
                    total(page_round.frame), total(reference_round.sync), total(reference_round.frame),
                    key_ratio_sync.back(), key_ratio_frame.back(), qw::bench::load_average().c_str());
    }

    std::printf("\n(the page clock has 1 ms steps: times under a few ms are coarse)\n");
    const std::string pushes = "a push of " + std::to_string(entries) + " entries x 200 characters, per round";
    qw::bench::Report::heads(pushes);
    report.figure("page: update() with layout", page_full.sync, "ms");
    report.figure("reference: drawing with layout", reference_full.sync, "ms");
    report.figure("page / reference", ratios(page_full.sync, reference_full.sync));
    report.figure("page: to the next frame", page_full.frame, "ms");
    report.figure("reference: to the next frame", reference_full.frame, "ms");
    report.figure("page / reference", ratios(page_full.frame, reference_full.frame));
    qw::bench::Report::heads("a push of an empty history, per round");
    report.figure("page: update() with layout", page_empty.sync, "ms");
    report.figure("page: to the next frame", page_empty.frame, "ms");
    qw::bench::Report::heads("typing \"" + query + "\", per keystroke (" + std::to_string(page_keys.sync.size()) +
                             " on each side)");
    report.figure("page: redraw with layout", page_keys.sync, "ms");
    report.figure("reference: drawing with layout", reference_keys.sync, "ms");
    report.figure("page: to the next frame", page_keys.frame, "ms");
    report.figure("reference: to the next frame", reference_keys.frame, "ms");
    qw::bench::Report::heads("typing, all keystrokes of a round together, per round");
    report.figure("page / reference, redraw", key_ratio_sync);
    report.figure("page / reference, to the next frame", key_ratio_frame);
    ShellSession::end();
    return report.end();
}
