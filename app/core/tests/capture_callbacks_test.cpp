/*
 * Drives CaptureCallbackState directly with hand-made buffers. It checks sample format conversion,
 * stereo mixing, resampling to 16 kHz, the level meter, and the rule that only the current stream
 * id feeds the shared capture. Each fixture test gets its own SharedCapture and points APPDATA at
 * a fresh temporary folder. The log written by stream errors is read back from log_path(). Two
 * plain tests check which sample formats data_callback_for accepts and that its callback reads
 * whole interleaved frames.
 */
#include "core/capture/capture_callbacks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "core/capture/recorder.h"
#include "core/data/log.h"
#include "test_support.h"

namespace qw {
namespace {

class CaptureCallbacks : public ::testing::Test {
protected:
    // Each test gets its own APPDATA folder, so log text from one test cannot show up in another.
    void SetUp() override { ::setenv("APPDATA", appdata.path().c_str(), 1); }

    // A 16 kHz stream passes its input through, after the one leading 0.0 of every stream.
    CaptureCallbackState mono_stream(double rate = 16000, unsigned channels = 1, std::uint64_t id = 1)
    {
        // The state's id is made the current stream_id. Otherwise the callbacks would treat the
        // stream as stale and drop every sample.
        capture->state.stream_id = id;
        return CaptureCallbackState(capture, rate, channels, id);
    }

    void start()
    {
        std::lock_guard lock(capture->mutex);
        capture->state.recording = true;
    }

    std::vector<float> samples()
    {
        std::lock_guard lock(capture->mutex);
        return capture->state.samples;
    }

    float level()
    {
        std::lock_guard lock(capture->mutex);
        return capture->state.level;
    }

    test::TempDir appdata;
    std::shared_ptr<SharedCapture> capture = std::make_shared<SharedCapture>();
};

TEST_F(CaptureCallbacks, ConvertsEachSupportedFormat)
{
    struct Case {
        const char* name;
        std::function<void(CaptureCallbackState&)> feed;
        float expected;
    };
    // Integers are scaled by their negative full scale: I8 by 128, I16 by 32768 and I32 by 2^31.
    // U16 is first shifted down by 32768, so 0 maps to -1 and 32768 maps to 0. F32 passes through
    // without clamping.
    const Case cases[] = {
        {"I8 -128", [](auto& s) { capture_i8(s, std::vector<std::int8_t>{-128}); }, -1.0f},
        {"I8 127", [](auto& s) { capture_i8(s, std::vector<std::int8_t>{127}); }, 127.0f / 128.0f},
        {"I16 -32768", [](auto& s) { capture_i16(s, std::vector<std::int16_t>{-32768}); }, -1.0f},
        {"I16 16384", [](auto& s) { capture_i16(s, std::vector<std::int16_t>{16384}); }, 0.5f},
        {"I32 min", [](auto& s) { capture_i32(s, std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::min()}); }, -1.0f},
        {"I32 2^30", [](auto& s) { capture_i32(s, std::vector<std::int32_t>{1 << 30}); }, 0.5f},
        {"U16 32768", [](auto& s) { capture_u16(s, std::vector<std::uint16_t>{32768}); }, 0.0f},
        {"U16 0", [](auto& s) { capture_u16(s, std::vector<std::uint16_t>{0}); }, -1.0f},
        {"U16 65535", [](auto& s) { capture_u16(s, std::vector<std::uint16_t>{65535}); }, 32767.0f / 32768.0f},
        {"F32 beyond one is not clamped", [](auto& s) { capture_f32(s, std::vector<float>{1.75f}); }, 1.75f},
        {"F32 below minus one", [](auto& s) { capture_f32(s, std::vector<float>{-3.0f}); }, -3.0f},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case keeps earlier samples and the leading zero from piling up
        // across cases.
        capture = std::make_shared<SharedCapture>();
        auto stream = mono_stream();
        start();
        c.feed(stream);
        const auto got = samples();
        ASSERT_EQ(got.size(), 2u) << c.name;
        EXPECT_EQ(got[0], 0.0f) << c.name;
        EXPECT_NEAR(got[1], c.expected, 1e-7f) << c.name;
    }
}

TEST_F(CaptureCallbacks, MixesStereoFramesAndResamplesFortyEightKilohertz)
{
    auto stream = mono_stream(48000, 2);
    start();
    // Left and right differ, so only a mix of both gives these means.
    const std::vector<float> frames{0.2f, 0.4f, 0.6f, 0.8f, -0.2f, 0.0f, 1.0f, -1.0f, 0.5f, 0.5f, 0.1f, 0.3f};
    // Each stereo frame is averaged to mono. At 48 kHz each 16 kHz output is the mean of three
    // mono inputs, apart from the stream's first output, which is the leading zero.
    capture_f32(stream, frames);
    // Mono: 0.3, 0.7, -0.1, 0.0, 0.5, 0.2; outputs at the first and at every third input.
    const auto got = samples();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], 0.0f);
    EXPECT_NEAR(got[1], (0.3f + 0.7f - 0.1f) / 3.0f, 1e-6f);
    EXPECT_NEAR(got[2], (0.0f + 0.5f + 0.2f) / 3.0f, 1e-6f);
}

TEST_F(CaptureCallbacks, KeepsTheResamplerRunningWhileNotRecording)
{
    auto stream = mono_stream();
    // These samples move the resampler even though recording is off. Nothing is stored and the
    // level stays at 0.
    capture_i16(stream, std::vector<std::int16_t>{1000, 2000});
    EXPECT_TRUE(samples().empty());
    EXPECT_EQ(level(), 0.0f);
    start();
    capture_i16(stream, std::vector<std::int16_t>{16384});
    // No second leading zero: the stream started before the recording.
    const auto got = samples();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NEAR(got[0], 0.5f, 1e-6f);
}

// 0.05 times 12 gives 0.6. An RMS of 0.5 gives 6, which is capped at 1.0. Silence gives 0.
TEST_F(CaptureCallbacks, LevelIsTwelveTimesTheRootMeanSquareCappedAtOne)
{
    auto stream = mono_stream();
    capture_f32(stream, std::vector<float>{0.0f});  // swallow the leading zero
    start();

    capture_f32(stream, std::vector<float>(160, 0.05f));
    EXPECT_NEAR(level(), 0.6f, 1e-5f);
    capture_f32(stream, std::vector<float>(160, -0.5f));
    EXPECT_EQ(level(), 1.0f);
    capture_f32(stream, std::vector<float>(160, 0.0f));
    EXPECT_EQ(level(), 0.0f);

    // A buffer that yields no 16 kHz sample while recording sets the level to 0.
    auto slow = mono_stream(48000, 1);
    capture_f32(slow, std::vector<float>{0.0f});  // phase 0 output
    capture_f32(slow, std::vector<float>(3, 0.9f));
    EXPECT_GT(level(), 0.0f);
    capture_f32(slow, std::vector<float>{0.9f});  // between two outputs
    EXPECT_EQ(level(), 0.0f);
}

// Once stream_id moves to 2, the callbacks of stream 1 add nothing, even while recording.
TEST_F(CaptureCallbacks, AStreamThatIsNoLongerCurrentFeedsNothing)
{
    auto old_stream = mono_stream(16000, 1, 1);
    start();
    {
        std::lock_guard lock(capture->mutex);
        capture->state.stream_id = 2;
    }
    capture_f32(old_stream, std::vector<float>{0.5f, 0.5f});
    EXPECT_TRUE(samples().empty());
}

// An error from an older stream (id 4) is only logged. An error from the current stream (id 5)
// also clears stream_open but leaves recording set.
TEST_F(CaptureCallbacks, StreamErrorIsLoggedAndClosesOnlyItsOwnStream)
{
    {
        std::lock_guard lock(capture->mutex);
        capture->state.stream_open = true;
        capture->state.recording = true;
        capture->state.stream_id = 5;
    }
    on_stream_error(*capture, 4, "altes Gerät weg");
    {
        std::lock_guard lock(capture->mutex);
        EXPECT_TRUE(capture->state.stream_open);
    }
    on_stream_error(*capture, 5, "Gerät entfernt");
    {
        std::lock_guard lock(capture->mutex);
        EXPECT_FALSE(capture->state.stream_open);
        EXPECT_TRUE(capture->state.recording);  // the recording simply gets no more samples
    }
    const std::string log = test::read_file(log_path());
    EXPECT_NE(log.find("] Mikrofon-Fehler: altes Gerät weg\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] Mikrofon-Fehler: Gerät entfernt\n"), std::string::npos) << log;
}

// Exactly these five formats get a callback. Each other format gives the error text "Format <name>
// nicht unterstützt".
TEST(DataCallbackChoice, OnlyFiveFormatsHaveACallback)
{
    using platform::SampleFormat;
    const struct {
        SampleFormat format;
        const char* error;  // nullptr: supported
    } cases[] = {
        {SampleFormat::I8, nullptr},
        {SampleFormat::I16, nullptr},
        {SampleFormat::I32, nullptr},
        {SampleFormat::U16, nullptr},
        {SampleFormat::F32, nullptr},
        {SampleFormat::I64, "Format I64 nicht unterstützt"},
        {SampleFormat::U8, "Format U8 nicht unterstützt"},
        {SampleFormat::U32, "Format U32 nicht unterstützt"},
        {SampleFormat::U64, "Format U64 nicht unterstützt"},
        {SampleFormat::F64, "Format F64 nicht unterstützt"},
    };
    for (const auto& c : cases) {
        auto capture = std::make_shared<SharedCapture>();
        auto state = std::make_shared<CaptureCallbackState>(capture, 16000, 1, 0);
        const auto callback = data_callback_for(c.format, state);
        if (c.error == nullptr) {
            EXPECT_TRUE(callback.has_value()) << platform::sample_format_name(c.format);
        } else {
            ASSERT_FALSE(callback.has_value());
            EXPECT_EQ(callback.error(), c.error);
        }
    }
}

// Stream id 0 matches the new capture's default id. Three I16 stereo frames give the leading zero
// plus three mixed samples. 16384 and -16384 cancel to 0, 8192 twice gives 0.25, and 32767 twice
// stays at 32767/32768.
TEST(DataCallbackChoice, TheChosenCallbackReadsWholeInterleavedFrames)
{
    auto capture = std::make_shared<SharedCapture>();
    capture->state.recording = true;
    auto state = std::make_shared<CaptureCallbackState>(capture, 16000, 2, 0);
    const auto callback = data_callback_for(platform::SampleFormat::I16, state);
    ASSERT_TRUE(callback.has_value());
    const std::int16_t frames[] = {16384, -16384, 8192, 8192, 32767, 32767};
    (*callback)(frames, 3);
    std::lock_guard lock(capture->mutex);
    ASSERT_EQ(capture->state.samples.size(), 4u);
    EXPECT_NEAR(capture->state.samples[1], 0.0f, 1e-6f);
    EXPECT_NEAR(capture->state.samples[2], 0.25f, 1e-6f);
    EXPECT_NEAR(capture->state.samples[3], 32767.0f / 32768.0f, 1e-6f);
}

}  // namespace
}  // namespace qw
