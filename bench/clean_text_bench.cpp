// clean_text on dictated-style text of 1 MB and 10 MB: time per MB, and whether the cost grows
// linearly (10 MB / 1 MB close to 10). Both sizes are cleaned once per round, the order turning
// each round, after one round that is not counted (the first touches of the memory); times are on the thread's CPU clock (waiting for a CPU on a busy machine does not
// count).
//
// Usage: clean_text_bench [rounds (5)]
//        clean_text_bench --short   (one round over 10 kB and 100 kB)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_run.h"
#include "core/text/logik.h"
#include "process_figures.h"

namespace {

// Sentences as people dictate them: filler words, slips that repeat a word, spoken commands,
// blanks before punctuation, umlauts.
std::string dictated_text(std::size_t bytes)
{
    const std::vector<std::string> pieces = {
        "äh also ich ich glaube , dass wir das morgen machen ",
        "ähm das das Treffen ist um 12 Uhr neuer Absatz ",
        "bitte schick mir die Unterlagen bis Freitag . ",
        "hm ja die Größe stimmt nicht ganz neue Zeile ",
        "Öhm wir brauchen noch drei drei Stühle für die Übung ! ",
        "könnten Sie das bitte prüfen ? danke und schöne Grüße . ",
    };
    std::string text;
    text.reserve(bytes + 128);
    for (std::size_t i = 0; text.size() < bytes; ++i)
        text += pieces[i % pieces.size()];
    text.resize(bytes);
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
        text.pop_back();  // do not end inside a character
    return text;
}

double seconds_for(const std::string& text)
{
    const double start = qw::bench::this_thread_cpu_seconds();
    const std::string cleaned = qw::clean_text(text);
    const double seconds = qw::bench::this_thread_cpu_seconds() - start;
    // A text that cleans to nothing was not cleaned: no figure.
    return cleaned.empty() ? std::nan("") : seconds;
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const qw::bench::Run run(argc, argv);
    const int rounds = run.number(0, 5, 1);
    const std::size_t small_bytes = run.pick<std::size_t>(1'000'000, 10'000);
    const std::string small = dictated_text(small_bytes);
    const std::string large = dictated_text(10 * small_bytes);
    qw::bench::Report report;
    (void)qw::clean_text("äh erste Nutzung");  // compiles the expressions

    std::printf("clean_text_bench: dictated-style German text of %zu and %zu bytes, %d rounds after one uncounted,\n"
                "order turning each round\n",
                small_bytes, 10 * small_bytes, rounds);
    std::printf("round   small ms   large ms   large / small   load\n");
    std::vector<double> small_ms, large_ms, ratios;
    for (int round = -1; round < rounds; ++round) {
        double small_seconds = 0;
        double large_seconds = 0;
        (void)qw::bench::in_turn(std::max(round, 0),
                                 {[&] { return std::isfinite(small_seconds = seconds_for(small)); },
                                  [&] { return std::isfinite(large_seconds = seconds_for(large)); }});
        if (round < 0)
            continue;
        small_ms.push_back(small_seconds * 1000);
        large_ms.push_back(large_seconds * 1000);
        ratios.push_back(large_seconds / small_seconds);
        std::printf("%5d   %8.1f   %8.1f   %13.2f   %s\n", round + 1, small_ms.back(), large_ms.back(), ratios.back(),
                    qw::bench::load_average().c_str());
    }
    std::vector<double> small_per_mb, large_per_mb;
    for (std::size_t i = 0; i < small_ms.size(); ++i) {
        small_per_mb.push_back(small_ms[i] / (double(small_bytes) / 1e6));
        large_per_mb.push_back(large_ms[i] / (double(10 * small_bytes) / 1e6));
    }
    qw::bench::Report::heads("per round");
    report.figure("small text", small_ms, "ms", "", 1);
    report.figure("large text (10 x)", large_ms, "ms", "", 1);
    report.figure("small text, per MB", small_per_mb, "ms", "", 1);
    report.figure("large text, per MB", large_per_mb, "ms", "", 1);
    report.figure("large / small time", ratios, "", "   linear: about 10");
    return report.end();
}
