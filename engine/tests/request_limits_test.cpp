// The bounds on request fields that the speech library takes unchecked: which values pass, which
// are refused and how the refusal names the field; and the duration limited to the audio.
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "routes/request_limits.h"

namespace {

// One row of the table: a label for failure messages, a change applied to default-constructed
// parameters, and the exact refusal text expected, where an empty text means the change must pass.
struct Case {
    std::string name;
    std::function<void(whisper_params&)> change;
    std::string error;  // empty: passes
};

// Each field sits at its bound from both sides, for example language at 64 bytes passes and at 65
// is refused. The temperature rows expect the fallback count to be checked only while
// temperature_inc is above 0: with it at 0, a temperature of 5, NaN or -inf passes. A negative,
// NaN or infinite temperature_inc also passes. Between steps of 0.01, which pass, and 0.005, the
// table places the limit of 101 fallback temperatures.
TEST(RequestLimits, FieldsTheLibraryCannotSurviveAreRefusedByName) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Shared by the three rows whose temperature is above 1 or not a number while the step stays
    // positive.
    const std::string no_temperature = "temperature must be a number up to 1 when temperature_inc is above 0";
    const std::string too_many = "temperature and temperature_inc give more than 101 fallback temperatures";
    const std::vector<Case> cases = {
        {"defaults", [](auto&) {}, ""},
        {"offset_t 0", [](auto& p) { p.offset_t = 0; }, ""},
        {"offset_t beyond any audio", [](auto& p) { p.offset_t = 2147483647; }, ""},
        {"offset_t -1", [](auto& p) { p.offset_t = -1; }, "offset_t must not be negative"},
        {"offset_t -100000", [](auto& p) { p.offset_t = -100000; }, "offset_t must not be negative"},
        {"language of 64 bytes", [](auto& p) { p.language = std::string(64, 'x'); }, ""},
        {"language of 65 bytes", [](auto& p) { p.language = std::string(65, 'x'); },
         "language is longer than 64 bytes"},
        {"language of 1000 bytes", [](auto& p) { p.language = std::string(1000, 'x'); },
         "language is longer than 64 bytes"},
        {"prompt of 2048 bytes", [](auto& p) { p.prompt = std::string(2048, 'x'); }, ""},
        {"prompt of 2049 bytes", [](auto& p) { p.prompt = std::string(2049, 'x'); },
         "prompt is longer than 2048 bytes"},
        {"prompt of 30000 bytes without a blank", [](auto& p) { p.prompt = std::string(30000, 'x'); },
         "prompt is longer than 2048 bytes"},
        {"temperature steps of 0.2", [](auto& p) { p.temperature_inc = 0.2f; }, ""},
        {"temperature steps of 0.01", [](auto& p) { p.temperature_inc = 0.01f; }, ""},
        {"temperature steps of 0.005", [](auto& p) { p.temperature_inc = 0.005f; }, too_many},
        {"temperature steps of 1e-9", [](auto& p) { p.temperature_inc = 1e-9f; }, too_many},
        {"temperature steps of 1e-30", [](auto& p) { p.temperature_inc = 1e-30f; }, too_many},
        {"temperature -inf", [=](auto& p) { p.temperature = -inf; }, too_many},
        {"temperature -3e9", [](auto& p) { p.temperature = -3e9f; }, too_many},
        {"temperature -1 in steps of 0.2", [](auto& p) { p.temperature = -1.0f; }, ""},
        {"temperature 1", [](auto& p) { p.temperature = 1.0f; }, ""},
        {"temperature 5", [](auto& p) { p.temperature = 5.0f; }, no_temperature},
        {"temperature inf", [=](auto& p) { p.temperature = inf; }, no_temperature},
        {"temperature nan", [=](auto& p) { p.temperature = nan; }, no_temperature},
        {"temperature 5 without fallback", [](auto& p) { p.temperature = 5.0f, p.temperature_inc = 0.0f; }, ""},
        {"temperature nan without fallback", [=](auto& p) { p.temperature = nan, p.temperature_inc = 0.0f; }, ""},
        {"temperature -inf without fallback", [=](auto& p) { p.temperature = -inf, p.temperature_inc = 0.0f; }, ""},
        {"temperature_inc -1", [](auto& p) { p.temperature_inc = -1.0f; }, ""},
        {"temperature_inc nan", [=](auto& p) { p.temperature_inc = nan; }, ""},
        {"temperature_inc inf", [=](auto& p) { p.temperature_inc = inf; }, ""},
    };
    // Every case starts from freshly constructed parameters, so no change carries over into the
    // next row.
    for (const Case& c : cases) {
        whisper_params params;
        c.change(params);
        const auto checked = check_request_limits(params);
        if (c.error.empty()) {
            // The streamed message is built only when the assertion fails, so error() is read only
            // from a refusal.
            EXPECT_TRUE(checked) << c.name << ": " << checked.error();
        } else {
            // Stops this test on an unexpected pass, so error() below is only ever read from a
            // refusal.
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error(), c.error) << c.name;
        }
    }
}

// The table expects 16000 samples to last 1000 ms, and a duration whose end passes the audio to
// become 0, meaning "to the end". For example, offset 500 plus 501 ends at 1001 ms, one past 1000,
// so the expected value is 0. The row with two INT32_MAX values needs the end computed without
// wrapping to a negative sum. A negative duration is left as it is, and with no samples any
// positive duration becomes 0.
TEST(RequestLimits, DurationEndsAtTheEndOfTheAudio) {
    struct DurationCase {
        int32_t offset_t;
        int32_t duration;
        size_t samples;
        int32_t expected;
    };
    const std::vector<DurationCase> cases = {
        {0, 0, 16000, 0},                // to the end
        {0, 1000, 16000, 1000},          // exactly the audio
        {0, 500, 16000, 500},            // within it
        {0, 1001, 16000, 0},             // a millisecond past it
        {0, 10000000, 16000, 0},         // far past it
        {0, 2147483647, 16000, 0},       // as far as it goes
        {500, 500, 16000, 500},          // from an offset to the end
        {500, 501, 16000, 0},            // from an offset past the end
        {2147483647, 2147483647, 16000, 0},
        {0, -5, 16000, -5},              // the library ends a negative duration at once
        {0, 1000, 0, 0},                 // no audio
    };
    // Only offset_t and duration are set. Every other field keeps its default, so the result
    // depends on these two and the sample count alone.
    for (const DurationCase& c : cases) {
        whisper_params params;
        params.offset_t = c.offset_t;
        params.duration = c.duration;
        limit_duration_to_audio(params, c.samples);
        EXPECT_EQ(params.duration, c.expected) << c.offset_t << " + " << c.duration << " over " << c.samples;
    }
}

}  // namespace
