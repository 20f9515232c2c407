// clean_text on dictated-style text of 1 MB and 10 MB: time per MB, and whether the cost grows
// linearly (10 MB / 1 MB close to 10).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/logik.h"

namespace {

using Clock = std::chrono::steady_clock;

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

double seconds_for(const std::string& text, int repeats)
{
    double best = 1e300;
    for (int i = 0; i < repeats; ++i) {
        auto start = Clock::now();
        std::string cleaned = qw::clean_text(text);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (cleaned.empty())
            std::fprintf(stderr, "unexpected empty result\n");
        best = std::min(best, seconds);
    }
    return best;
}

}  // namespace

int main()
{
    constexpr std::size_t MB = 1'000'000;
    const std::string one = dictated_text(MB);
    const std::string ten = dictated_text(10 * MB);
    (void)qw::clean_text("äh erste Nutzung");  // compiles the expressions
    const double one_seconds = seconds_for(one, 5);
    const double ten_seconds = seconds_for(ten, 3);
    std::printf("clean_text_bench: dictated-style German text\n");
    std::printf("   1 MB: %8.1f ms  (%.1f ms per MB)\n", one_seconds * 1000, one_seconds * 1000);
    std::printf("  10 MB: %8.1f ms  (%.1f ms per MB)\n", ten_seconds * 1000, ten_seconds * 100);
    std::printf("  10 MB / 1 MB time ratio: %.2f (linear: about 10)\n", ten_seconds / one_seconds);
    return 0;
}
