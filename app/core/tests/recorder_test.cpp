// The recorder against a real sound server: a private PulseAudio whose default source is a
// virtual microphone fed by paplay, so every byte goes through the real capture layer.
#include "core/capture/recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <cmath>
#include <dirent.h>
#include <future>
#include <regex>
#include <thread>

#include "core/data/log.h"
#include "session_services.h"
#include "test_support.h"

namespace qw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::eventually;

std::size_t sample_count(Recorder& recorder)
{
    std::lock_guard lock(recorder.capture->mutex);
    return recorder.capture->state.samples.size();
}

bool stream_open(Recorder& recorder)
{
    std::lock_guard lock(recorder.capture->mutex);
    return recorder.capture->state.stream_open;
}

int held_streams(Recorder& recorder)
{
    std::lock_guard lock(recorder.capture->mutex);
    return recorder.capture->state.held_streams;
}

float level(Recorder& recorder)
{
    std::lock_guard lock(recorder.capture->mutex);
    return recorder.capture->state.level;
}

struct ToneMeasure {
    double frequency;
    double rms;
};

// Frequency from the median distance between rising zero crossings (a short dropout of a loaded
// machine does not move the median) and RMS, both over the samples after the first 0.2 s.
ToneMeasure measure(const std::vector<float>& samples)
{
    const std::size_t skip = 3200;
    if (samples.size() <= skip + 1600)
        return {0, 0};
    std::vector<double> rising;
    double squares = 0;
    for (std::size_t i = skip + 1; i < samples.size(); ++i) {
        const float a = samples[i - 1];
        const float b = samples[i];
        if (a < 0.0f && b >= 0.0f)
            rising.push_back(double(i - 1) + double(-a) / double(b - a));
        squares += double(b) * b;
    }
    if (rising.size() < 3)
        return {0, 0};
    std::vector<double> periods;
    for (std::size_t i = 1; i < rising.size(); ++i)
        periods.push_back(rising[i] - rising[i - 1]);
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    return {16000.0 / periods[periods.size() / 2], std::sqrt(squares / double(samples.size() - skip - 1))};
}

// The PID of the private server, found by the socket folder on its command line.
std::optional<pid_t> pulse_server_pid(const test::PulseServer& pulse)
{
    const std::string server = pulse.env().at("PULSE_SERVER");
    const std::string folder = fs::path(server.substr(server.find(':') + 1)).parent_path().string();
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return std::nullopt;
    std::optional<pid_t> found;
    while (dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string cmdline = test::read_file("/proc/" + name + "/cmdline");
        if (cmdline.starts_with("pulseaudio") && cmdline.find(folder + "/server.pa") != std::string::npos)
            found = std::stoi(name);
    }
    ::closedir(proc);
    return found;
}

class RecorderWithPulse : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pulse.ok()) << pulse.error();
        ::setenv("APPDATA", appdata.path().c_str(), 1);
        test::export_environment(pulse.env());
    }

    void TearDown() override
    {
        // Closing every stream before the server goes keeps the capture layer's teardown simple.
        stop_microphone_thread(*recorder);
        eventually([&] { return held_streams(*recorder) == 0; });
    }

    // A virtual microphone with the given sample spec, made the default source.
    void add_microphone(const std::string& name, const std::string& spec = "")
    {
        std::vector<std::string> args{"sink_name=" + name + "_feed"};
        std::vector<std::string> source{"master=" + name + "_feed.monitor", "source_name=" + name};
        if (!spec.empty()) {
            std::istringstream words(spec);
            for (std::string word; words >> word;) {
                args.push_back(word);
                source.push_back(word);
            }
        }
        ASSERT_TRUE(pulse.load_module("module-null-sink", args));
        auto index = pulse.load_module("module-remap-source", source);
        ASSERT_TRUE(index);
        source_module = *index;
        ASSERT_TRUE(pulse.pactl({"set-default-source", name}));
    }

    // Plays a sine tone into the microphone's feed; the player runs until it is destroyed. Its
    // buffer holds half a second: a player that a loaded machine keeps waiting would otherwise
    // run dry, and the microphone would hear gaps of silence in the tone.
    std::unique_ptr<test::Child> play_tone(const std::string& microphone, double seconds, int frequency = 440)
    {
        const fs::path file = appdata / ("tone-" + std::to_string(frequency) + ".wav");
        if (!fs::exists(file))
            EXPECT_EQ(test::run({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", file.string(), "synth",
                                 std::to_string(seconds), "sine", std::to_string(frequency), "vol", "0.5"}),
                      0);
        return std::make_unique<test::Child>(
            std::vector<std::string>{"paplay", "--latency-msec=500", "--device=" + microphone + "_feed", file.string()}, pulse.child_options());
    }

    std::string log() const { return test::read_file(log_path()); }

    std::size_t count_in_log(const std::string& needle) const
    {
        const std::string text = log();
        std::size_t count = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++count;
        return count;
    }

    // Streams of clients (the virtual microphones' own links to their feeds do not count).
    std::size_t source_outputs() const
    {
        const auto listing = pulse.pactl({"list", "short", "source-outputs"});
        if (!listing)
            return 99;
        std::size_t count = 0;
        std::istringstream lines(*listing);
        for (std::string line; std::getline(lines, line);)
            count += line.find("protocol-native") != std::string::npos;
        return count;
    }

    test::TempDir appdata;
    test::PulseServer pulse;
    std::unique_ptr<Recorder> recorder = new_recorder();
    int source_module = -1;
};

TEST_F(RecorderWithPulse, RecordsAToneThroughEverySupportedDeviceFormat)
{
    const struct {
        const char* spec;
        const char* opened;  // the tail of the "Mikrofon offen" line
    } cases[] = {
        {"format=s16le rate=44100 channels=2", " · 44100 Hz · 2 Kanäle"},
        {"format=float32le rate=48000 channels=1", " · 48000 Hz · 1 Kanäle"},
        {"format=s32le rate=22050 channels=2", " · 22050 Hz · 2 Kanäle"},
        {"format=s24le rate=96000 channels=1", " · 96000 Hz · 1 Kanäle"},
        {"format=s16le rate=8000 channels=1", " · 8000 Hz · 1 Kanäle"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        const std::string name = "mic" + std::to_string(index++);
        add_microphone(name, c.spec);
        recorder = new_recorder();

        ASSERT_TRUE(start_recording(*recorder));
        EXPECT_TRUE(is_recording(*recorder));
        EXPECT_TRUE(stream_open(*recorder));
        EXPECT_EQ(count_in_log(c.opened + std::string("\n")), 1u) << log();

        // The stream records the microphone's silence until the player gets going, which takes
        // seconds on a loaded machine: the tone is measured from where it was first heard, over a
        // second of it (the tone lasts far longer than any of the waits).
        auto player = play_tone(name, 60);
        EXPECT_TRUE(eventually([&] { return level(*recorder) > 0.5f; })) << level(*recorder);
        const std::size_t heard_at = sample_count(*recorder);
        EXPECT_TRUE(eventually([&] { return sample_count(*recorder) >= heard_at + 16000; }))
            << sample_count(*recorder) - heard_at;
        auto samples = take_recording(*recorder);
        ASSERT_TRUE(samples);
        ASSERT_GE(samples->size(), heard_at);
        const ToneMeasure tone = measure({samples->begin() + std::ptrdiff_t(heard_at), samples->end()});
        EXPECT_NEAR(tone.frequency, 440.0, 5.0);
        EXPECT_NEAR(tone.rms, 0.5 / std::sqrt(2.0), 0.05);

        stop_microphone_thread(*recorder);
        EXPECT_TRUE(eventually([&] { return !stream_open(*recorder) && source_outputs() == 0; }));
    }
}

TEST_F(RecorderWithPulse, KeepsTheStreamOpenBetweenRecordings)
{
    add_microphone("virtmic");
    ASSERT_TRUE(start_recording(*recorder));
    auto player = play_tone("virtmic", 3.0);
    ASSERT_TRUE(eventually([&] { return sample_count(*recorder) > 1600; }));

    // A second start during a recording changes nothing and keeps the samples.
    const std::size_t before = sample_count(*recorder);
    const auto started_at = recording_start_instant(*recorder);
    EXPECT_TRUE(start_recording(*recorder));
    EXPECT_GE(sample_count(*recorder), before);
    EXPECT_EQ(recording_start_instant(*recorder), started_at);

    const auto taken_at = Clock::now();
    ASSERT_TRUE(take_recording(*recorder));
    EXPECT_FALSE(is_recording(*recorder));
    EXPECT_EQ(level(*recorder), 0.0f);
    {
        std::lock_guard lock(recorder->capture->mutex);
        EXPECT_GE(recorder->capture->state.stop_instant, taken_at);
    }
    // Idle: the stream stays open, the samples stop growing.
    EXPECT_TRUE(test::never_within(200ms, [&] { return !stream_open(*recorder) || sample_count(*recorder) != 0; }));

    // The next start reuses the stream: no new open, which would wait in vain for the stopped
    // server and fail; empty samples, level 0.
    const auto server = pulse_server_pid(pulse);
    ASSERT_TRUE(server);
    ::kill(*server, SIGSTOP);
    const bool restarted = start_recording(*recorder);
    ::kill(*server, SIGCONT);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(count_in_log("Mikrofon offen: "), 1u) << log();
    EXPECT_EQ(source_outputs(), 1u);
    EXPECT_TRUE(eventually([&] { return sample_count(*recorder) > 800; }));
}

TEST_F(RecorderWithPulse, NoMicrophoneFailsTheStart)
{
    // The server has no source at all.
    EXPECT_FALSE(start_recording(*recorder));
    EXPECT_FALSE(is_recording(*recorder));
    EXPECT_FALSE(stream_open(*recorder));
    EXPECT_EQ(count_in_log("] Mikrofon öffnen fehlgeschlagen (Kein Mikrofon gefunden)\n"), 1u) << log();
    {
        std::lock_guard lock(recorder->stop_sender_mutex);
        EXPECT_EQ(recorder->stop_sender, nullptr);
    }
}

TEST_F(RecorderWithPulse, ASpeakerMonitorIsNeverTakenForTheMicrophone)
{
    // Speakers only: PulseAudio offers their monitor as the default source.
    ASSERT_TRUE(pulse.add_default_null_sink("speakers"));
    ASSERT_EQ(pulse.pactl({"get-default-source"}), "speakers.monitor\n");
    EXPECT_FALSE(start_recording(*recorder));
    EXPECT_FALSE(stream_open(*recorder));
    EXPECT_EQ(source_outputs(), 0u);
    EXPECT_EQ(count_in_log("] Mikrofon öffnen fehlgeschlagen (Kein Mikrofon gefunden)\n"), 1u) << log();

    // A microphone beside the speakers is recorded.
    add_microphone("virtmic");
    ASSERT_TRUE(start_recording(*recorder));
    EXPECT_EQ(count_in_log("Mikrofon offen: "), 1u) << log();
    (void)take_recording(*recorder);
    stop_microphone_thread(*recorder);
    ASSERT_TRUE(eventually([&] { return !stream_open(*recorder) && source_outputs() == 0; }));

    // A monitor the user made the default is still no microphone.
    ASSERT_TRUE(pulse.pactl({"set-default-source", "speakers.monitor"}));
    EXPECT_FALSE(start_recording(*recorder));
    EXPECT_EQ(source_outputs(), 0u);
    EXPECT_EQ(count_in_log("] Mikrofon öffnen fehlgeschlagen (Kein Mikrofon gefunden)\n"), 2u) << log();
}

TEST_F(RecorderWithPulse, NoSoundServerFailsTheStart)
{
    ::setenv("PULSE_SERVER", ("unix:" + (appdata / "nobody-listens").string()).c_str(), 1);
    EXPECT_FALSE(start_recording(*recorder));
    EXPECT_EQ(count_in_log("] Mikrofon öffnen fehlgeschlagen (Kein Mikrofon gefunden)\n"), 1u) << log();
}

TEST_F(RecorderWithPulse, UnsupportedDeviceFormatFailsTheStart)
{
    add_microphone("bytemic", "format=u8 rate=16000 channels=1");
    EXPECT_FALSE(start_recording(*recorder));
    EXPECT_FALSE(stream_open(*recorder));
    EXPECT_EQ(count_in_log("] Mikrofon öffnen fehlgeschlagen (Format U8 nicht unterstützt)\n"), 1u) << log();
    EXPECT_EQ(source_outputs(), 0u);

    // Once the device is usable the next start opens it.
    add_microphone("wordmic", "format=s16le rate=16000 channels=1");
    EXPECT_TRUE(start_recording(*recorder));
}

TEST_F(RecorderWithPulse, AnOpenThatAnswersAfterFiveSecondsFailsAndIsClosedAgain)
{
    add_microphone("virtmic");
    const auto server = pulse_server_pid(pulse);
    ASSERT_TRUE(server);
    ::kill(*server, SIGSTOP);
    const auto before = Clock::now();
    auto starting = std::async(std::launch::async, [&] { return start_recording(*recorder); });
    // It gives up by itself while the server still does not answer.
    const bool gave_up = eventually([&] { return starting.wait_for(0s) == std::future_status::ready; });
    const auto returned = Clock::now();
    ::kill(*server, SIGCONT);

    ASSERT_TRUE(gave_up);
    EXPECT_FALSE(starting.get());
    EXPECT_EQ(count_in_log("] Mikrofon öffnen: keine Antwort\n"), 1u) << log();
    // The recorder's own clock says how long this start waited: to a deadline 5 s after its wait
    // began, no longer, and it gave up only once that had passed.
    const auto open = last_unanswered_open(*recorder);
    ASSERT_TRUE(open);
    EXPECT_GE(open->waited_from, before);
    EXPECT_LE(open->gave_up, returned);
    EXPECT_EQ(open->deadline - open->waited_from, 5s);
    EXPECT_GE(open->gave_up, open->deadline);
    // The late stream opens once the server runs again, and closes at once.
    EXPECT_TRUE(eventually([&] { return count_in_log("Mikrofon offen: ") == 1; })) << log();
    EXPECT_TRUE(eventually([&] { return source_outputs() == 0; }));
    EXPECT_FALSE(stream_open(*recorder));
    EXPECT_FALSE(is_recording(*recorder));

    // And the next start works normally.
    EXPECT_TRUE(start_recording(*recorder));
    EXPECT_EQ(source_outputs(), 1u);
}

TEST_F(RecorderWithPulse, AStartWhileTheIdleCloseRunsOpensANewStream)
{
    add_microphone("virtmic");
    ASSERT_TRUE(start_recording(*recorder));
    (void)take_recording(*recorder);

    // The close is made slow: the server does not answer until it is resumed.
    const auto server = pulse_server_pid(pulse);
    ASSERT_TRUE(server);
    ::kill(*server, SIGSTOP);
    std::thread resume([&] {
        std::this_thread::sleep_for(500ms);
        ::kill(*server, SIGCONT);
    });
    stop_microphone_thread(*recorder);  // the idle close begins
    const bool started = start_recording(*recorder);
    resume.join();

    ASSERT_TRUE(started);
    auto player = play_tone("virtmic", 3.0);
    EXPECT_TRUE(eventually([&] { return sample_count(*recorder) > 1600; })) << "the dying stream was reused";
    EXPECT_TRUE(stream_open(*recorder));
    EXPECT_EQ(count_in_log("Mikrofon offen: "), 2u) << log();
    EXPECT_TRUE(eventually([&] { return source_outputs() == 1 && held_streams(*recorder) == 1; }));
}

TEST_F(RecorderWithPulse, AStreamErrorStopsTheSamplesAndTheNextStartReopens)
{
    add_microphone("virtmic");
    ASSERT_TRUE(start_recording(*recorder));
    auto player = play_tone("virtmic", 4.0);
    ASSERT_TRUE(eventually([&] { return sample_count(*recorder) > 1600; }));

    // The microphone disappears under the running stream.
    ASSERT_TRUE(pulse.pactl({"unload-module", std::to_string(source_module)}));
    ASSERT_TRUE(eventually([&] { return !stream_open(*recorder); }));
    EXPECT_EQ(count_in_log("] Mikrofon-Fehler: "), 1u) << log();
    EXPECT_TRUE(is_recording(*recorder));
    const std::size_t frozen = sample_count(*recorder);
    EXPECT_TRUE(test::never_within(300ms, [&] { return sample_count(*recorder) != frozen; }));

    ASSERT_TRUE(take_recording(*recorder));
    ASSERT_TRUE(pulse.load_module("module-remap-source", {"master=virtmic_feed.monitor", "source_name=virtmic"}));
    ASSERT_TRUE(pulse.pactl({"set-default-source", "virtmic"}));
    ASSERT_TRUE(start_recording(*recorder));
    EXPECT_EQ(count_in_log("Mikrofon offen: "), 2u) << log();
    EXPECT_TRUE(eventually([&] { return sample_count(*recorder) > 1600; }));
    EXPECT_EQ(source_outputs(), 1u);
}

TEST_F(RecorderWithPulse, TheSoundServerGoingAwayIsAStreamError)
{
    add_microphone("virtmic");
    ASSERT_TRUE(start_recording(*recorder));
    pulse.stop();
    EXPECT_TRUE(eventually([&] { return !stream_open(*recorder); }));
    EXPECT_EQ(count_in_log("] Mikrofon-Fehler: "), 1u) << log();
    EXPECT_TRUE(is_recording(*recorder));
    (void)take_recording(*recorder);

    // The next start closes the failed stream and finds no microphone.
    const auto before = Clock::now();
    EXPECT_FALSE(start_recording(*recorder));
    EXPECT_LT(Clock::now() - before, MICROPHONE_OPEN_TIMEOUT);
    EXPECT_EQ(count_in_log("] Mikrofon öffnen fehlgeschlagen (Kein Mikrofon gefunden)\n"), 1u) << log();
}

TEST(Recorder, TakeWithoutSamplesEndsTheRecordingButReturnsNothing)
{
    auto recorder = new_recorder();
    const auto made_at = recorder->capture->state.stop_instant;
    EXPECT_EQ(recorder->capture->state.start_instant, made_at);
    EXPECT_LE(Clock::now() - made_at, 5s);

    // Not recording: nothing changes.
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(take_recording(*recorder));
    EXPECT_EQ(recorder->capture->state.stop_instant, made_at);

    recorder->capture->state.recording = true;
    recorder->capture->state.level = 0.7f;
    EXPECT_FALSE(take_recording(*recorder));
    EXPECT_FALSE(recorder->capture->state.recording);
    EXPECT_EQ(recorder->capture->state.level, 0.0f);
    EXPECT_GT(recorder->capture->state.stop_instant, made_at);

    recorder->capture->state.recording = true;
    recorder->capture->state.samples = {0.1f, 0.2f};
    const auto samples = take_recording(*recorder);
    ASSERT_TRUE(samples);
    EXPECT_EQ(*samples, (std::vector<float>{0.1f, 0.2f}));
    EXPECT_TRUE(recorder->capture->state.samples.empty());
}

}  // namespace
}  // namespace qw
