// What every benchmark shares: how it was asked to run, the order of its sides within a round,
// and how it reports its figures.
//
// In full, a benchmark measures its sides in rounds whose order turns from round to round and
// reports every figure as the median of the rounds with min - max, next to the machine's load
// average. With --short it runs one round over tiny inputs: the test suite runs every benchmark
// that way to see that it still produces its figures, and never judges them. A benchmark ends
// with a non-zero status whenever a figure could not be produced.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qw::bench {

inline constexpr const char* SHORT_FLAG = "--short";

// The command line: --short anywhere, and the numbers that follow the program's name.
class Run {
public:
    Run(int argc, char** argv)
    {
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], SHORT_FLAG) == 0)
                short_ = true;
            else
                arguments_.emplace_back(argv[i]);
        }
    }

    bool is_short() const { return short_; }

    // The value for this run.
    template<typename T>
    T pick(T full, T short_value) const
    {
        return short_ ? short_value : full;
    }

    // The index-th number on the command line, at least `least`; without one, pick(full, short).
    int number(std::size_t index, int full, int short_value, int least = 1) const
    {
        if (index < arguments_.size())
            return std::max(least, std::atoi(arguments_[index].c_str()));
        return pick(full, short_value);
    }

private:
    bool short_ = false;
    std::vector<std::string> arguments_;
};

// Runs the steps of one round in an order that turns from round to round (round r begins with
// step r mod n), so no side always meets the machine as the same other side left it. Stops at
// the first step that fails.
inline bool in_turn(int round, const std::vector<std::function<bool()>>& steps)
{
    for (std::size_t i = 0; i < steps.size(); ++i)
        if (!steps[(std::size_t(round) + i) % steps.size()]())
            return false;
    return true;
}

inline std::string load_average()
{
    std::ifstream file("/proc/loadavg");
    std::string line;
    std::getline(file, line);
    return line;
}

struct Spread {
    double median = 0;
    double min = 0;
    double max = 0;
};

inline Spread spread(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

// The figures of one run, printed as they come, and the load around them.
class Report {
public:
    Report() : load_at_start_(load_average()) {}

    // One figure: the median of its values (one per round, or per sample) with min - max. A
    // figure without values, or with a value that is not a finite number, was not produced.
    void figure(std::string_view what, const std::vector<double>& values, std::string_view unit = "",
                std::string_view note = "", int decimals = 2)
    {
        if (values.empty() || !std::ranges::all_of(values, [](double v) { return std::isfinite(v); })) {
            std::printf("  %-44.*s not produced\n", int(what.size()), what.data());
            missing_ = true;
            return;
        }
        const Spread s = spread(values);
        std::printf("  %-44.*s %10.*f %-3.*s  %.*f - %.*f%.*s\n", int(what.size()), what.data(), decimals, s.median,
                    int(unit.size()), unit.data(), decimals, s.min, decimals, s.max, int(note.size()), note.data());
    }

    // The column heads of the figures that follow.
    static void heads(std::string_view title)
    {
        std::printf("\n%-46.*s %10s       min - max\n", int(title.size()), title.data(), "median");
    }

    // Marks a figure as not produced, with the reason on standard error.
    void missing(std::string_view why)
    {
        std::fprintf(stderr, "%.*s\n", int(why.size()), why.data());
        missing_ = true;
    }

    // Prints the load at the start and now; the program's exit status (1 when a figure was not
    // produced).
    int end() const
    {
        std::printf("\nload (/proc/loadavg) at start: %s\n", load_at_start_.c_str());
        std::printf("load (/proc/loadavg) at end:   %s\n", load_average().c_str());
        return missing_ ? 1 : 0;
    }

private:
    std::string load_at_start_;
    bool missing_ = false;
};

}  // namespace qw::bench
