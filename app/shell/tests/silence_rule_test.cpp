// When the status ticker may judge a dictation's silence: the grace counts from the microphone's
// first samples; before any arrived, a stream just opened has its patience and one open for long
// has none.
#include <gtest/gtest.h>

#include "shell/status_ticker.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SilenceRule, CountsFromTheFirstSamplesAndGivesANewStreamTimeToDeliverThem)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds since_start;
        std::optional<std::chrono::milliseconds> first_samples;  // after the start
        std::chrono::milliseconds stream_opened;                 // before the start
        bool judged;
    };
    const Case cases[] = {
        {"sound at once, grace not over", 1200ms, 0ms, 10min, false},
        {"sound at once, grace over", 1201ms, 0ms, 10min, true},
        {"sound late, grace counts from it", 3000ms, 2000ms, 0ms, false},
        {"sound late, grace over since it came", 3201ms, 2000ms, 0ms, true},
        {"sound late from an old stream, grace counts from it", 2000ms, 1500ms, 10min, false},
        {"nothing yet from a new stream", 5000ms, std::nullopt, 0ms, false},
        {"nothing from a new stream past its patience", 5001ms, std::nullopt, 0ms, true},
        {"nothing from a stream opened a while before", 4000ms, std::nullopt, 1500ms, true},
        {"nothing from an old stream, grace not over", 1200ms, std::nullopt, 10min, false},
        {"nothing from an old stream, grace over", 1201ms, std::nullopt, 10min, true},
    };
    const Clock::time_point start = Clock::time_point{} + 1h;
    for (const Case& c : cases) {
        SoundArrival arrival{std::nullopt, start - c.stream_opened};
        if (c.first_samples)
            arrival.first_samples = start + *c.first_samples;
        EXPECT_EQ(silence_judged(start + c.since_start, start, arrival), c.judged) << c.name;
    }
}

}  // namespace
}  // namespace qw
