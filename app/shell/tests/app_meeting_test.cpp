// Meetings through the real quenlo-whisper program: the panel's meeting button clicked on the
// private desktop while a tone plays into the virtual microphone, and the program ended in every
// way a user or the session ends it while the meeting records or waits for its transcript. The
// audio must be on disk as the meeting's WAV file when the process has ended. The engine is held
// still (SIGSTOP) where the meeting has to stay waiting for its transcript.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <set>
#include <sstream>

#include "app_session.h"
#include "engine_probe.h"

namespace qw::app_test {
namespace {

const std::vector<std::string> RESTART = {"Up", "Up", "Return"};
const std::vector<std::string> QUIT = {"Up", "Return"};

constexpr double TONE_HZ = 440.0;
constexpr int TONE_SECONDS = 4;

std::uint32_t little_endian(const std::string& bytes, std::size_t at, int size)
{
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// The samples of a 16 kHz mono 16-bit WAV file; empty when the file is not one.
std::vector<float> wav_samples(const fs::path& path)
{
    const std::string bytes = test::read_file(path);
    if (bytes.size() < 44 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 8) != "WAVEfmt " ||
        little_endian(bytes, 22, 2) != 1 || little_endian(bytes, 24, 4) != 16'000 || little_endian(bytes, 34, 2) != 16 ||
        bytes.substr(36, 4) != "data" || little_endian(bytes, 40, 4) != bytes.size() - 44)
        return {};
    std::vector<float> samples;
    for (std::size_t at = 44; at + 1 < bytes.size(); at += 2)
        samples.push_back(static_cast<float>(static_cast<std::int16_t>(little_endian(bytes, at, 2))) / 32768.0f);
    return samples;
}

// Seconds of the file in which the tone is heard: tenths of a second whose energy lies almost
// all at the tone's frequency (Goertzel; 1,600 samples hold exactly 44 of its periods).
double seconds_of_tone(const std::vector<float>& samples)
{
    constexpr std::size_t BLOCK = 1'600;
    const double coefficient = 2.0 * std::cos(2.0 * M_PI * TONE_HZ / 16'000.0);
    int blocks = 0;
    for (std::size_t start = 0; start + BLOCK <= samples.size(); start += BLOCK) {
        double previous = 0.0, before = 0.0, energy = 0.0;
        for (std::size_t i = start; i < start + BLOCK; ++i) {
            const double current = samples[i] + coefficient * previous - before;
            before = previous;
            previous = current;
            energy += static_cast<double>(samples[i]) * samples[i];
        }
        const double power = previous * previous + before * before - coefficient * previous * before;
        const bool loud = energy / BLOCK > 0.01 * 0.01;
        if (loud && 2.0 * power / (BLOCK * energy) > 0.6)
            ++blocks;
    }
    return blocks / 10.0;
}

enum class Phase {
    Recording,     // "laeuft": the meeting records
    Transcribing,  // "schreibt": its transcription waits at the held engine
    Queued,        // "schreibt": its job waits behind a dictation that waits at the held engine
};

enum class End { TrayQuit, TrayRestart, Terminate, HangUp, DisplayGone };

struct EndCase {
    std::string name;
    Phase phase;
    End end;
};

void PrintTo(const EndCase& c, std::ostream* out)
{
    *out << c.name;
}

class AppMeeting : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = std::make_unique<AppSession>();
        ASSERT_TRUE(session->error.empty()) << session->error;
        tone = session->root() / "ton.wav";
        ASSERT_EQ(test::run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", tone.string(), "synth",
                             std::to_string(TONE_SECONDS), "sine", "440", "vol", "0.5"}),
                  0);
        app = session->start();
        ASSERT_TRUE(session->wait_until_ready()) << session->log() << app->stderr_text();
        ASSERT_TRUE(test::eventually([&] { return session->visible("panel"); }));
        files_before = files();
    }

    void TearDown() override
    {
        if (!session)
            return;
        if (HasFailure() && !display_gone)
            (void)desktop().screenshot((test::build_dir() / "app_meeting_failure.png").string());
        for (int engine : held_engines)
            ::kill(engine, SIGCONT);
        app.reset();
        // Instances started by a restart are not our children: they are stopped by their PID.
        for (int pid : session->app_pids())
            ::kill(pid, SIGKILL);
        EXPECT_TRUE(test::eventually([&] { return session->app_pids().empty() && session->engine_pids().empty(); }));
    }

    test::Desktop& desktop() { return session->desktop(); }
    fs::path folder() const { return session->documents() / "Quenlo Whisper"; }

    std::set<fs::path> files() const { return test::folder_entries(folder()); }
    std::vector<fs::path> new_files(const std::string& extension) const
    {
        std::vector<fs::path> added;
        for (const auto& path : files())
            if (!files_before.contains(path) && path.extension() == extension)
                added.push_back(path);
        return added;
    }

    // Where to click the panel's meeting button: the one element drawn with rows of the light
    // purple at the top of its gradient (the sparks around it are only dots of that colour). A
    // disabled button is drawn half transparent and is not found.
    std::optional<std::pair<int, int>> meeting_button()
    {
        const auto panel = session->window("panel");
        if (!panel || !panel->viewable)
            return std::nullopt;
        const auto colours = desktop().pixels(*panel);
        if (colours.empty())
            return std::nullopt;
        auto near = [](std::uint32_t colour) {
            for (int shift : {16, 8, 0})
                if (std::abs(static_cast<int>((colour >> shift) & 0xFF) - static_cast<int>((0xB48AF7u >> shift) & 0xFF)) > 20)
                    return false;
            return true;
        };
        for (int y = 0; y < panel->height; ++y) {
            int run = 0;
            for (int x = 0; x < panel->width; ++x) {
                run = near(colours[static_cast<std::size_t>(y * panel->width + x)]) ? run + 1 : 0;
                if (run >= 40) {
                    const int start = x - run + 1;
                    int end = x;
                    while (end + 1 < panel->width && near(colours[static_cast<std::size_t>(y * panel->width + end + 1)]))
                        ++end;
                    return std::pair{panel->x + (start + end) / 2, panel->y + y + 10};
                }
            }
        }
        return std::nullopt;
    }

    // Clicks the button once it stays where it is: the panel moves while it takes its height.
    ::testing::AssertionResult click_meeting_button()
    {
        std::optional<std::pair<int, int>> place;
        const bool settled = test::eventually([&] {
            const auto first = meeting_button();
            if (!first)
                return false;
            std::this_thread::sleep_for(500ms);
            place = meeting_button();
            return place == first;
        });
        if (!settled)
            return ::testing::AssertionFailure() << "no usable meeting button in the panel";
        // The pointer comes to the button from elsewhere, as a hand does.
        if (!desktop().xdotool({"mousemove", "--sync", "10", "10"}) || !desktop().click(place->first, place->second))
            return ::testing::AssertionFailure() << "xdotool failed";
        return ::testing::AssertionSuccess();
    }

    // Starts a meeting and plays the whole tone into it.
    void record_tone()
    {
        const std::size_t started = session->log_count("] Meeting-Aufnahme gestartet.");
        ASSERT_TRUE(click_meeting_button());
        ASSERT_TRUE(test::eventually([&] { return session->log_count("] Meeting-Aufnahme gestartet.") > started; }))
            << session->log();
        auto player = session->say(tone);
        ASSERT_TRUE(player->wait().has_value());
    }

    // Holds the engine, so whatever is sent to it waits; returns its port.
    int hold_engine()
    {
        const auto engines = session->engine_pids();
        if (engines.size() != 1)
            return 0;
        const int port = engine_port(engines.front());
        if (::kill(engines.front(), SIGSTOP) != 0)
            return 0;
        held_engines.push_back(engines.front());
        return port;
    }

    // The meeting's audio: exactly one new WAV file, holding the tone.
    void expect_tone_in_one_new_wav()
    {
        const auto wavs = new_files(".wav");
        ASSERT_EQ(wavs.size(), 1u) << session->log();
        const auto samples = wav_samples(wavs.front());
        ASSERT_FALSE(samples.empty()) << "not a 16 kHz mono 16-bit WAV file: " << wavs.front();
        // A loaded machine may lose a little of the tone on its way through the sound server.
        EXPECT_GE(seconds_of_tone(samples), TONE_SECONDS / 2.0)
            << samples.size() << " samples, " << seconds_of_tone(samples) << " s of the tone";
    }

    std::unique_ptr<AppSession> session;
    std::unique_ptr<test::Child> app;
    fs::path tone;
    std::set<fs::path> files_before;
    std::vector<int> held_engines;
    bool display_gone = false;
};

class AppMeetingEnd : public AppMeeting, public ::testing::WithParamInterface<EndCase> {};

TEST_P(AppMeetingEnd, KeepsTheRecordedAudio)
{
    const EndCase& c = GetParam();
    if (c.phase == Phase::Queued) {
        // A dictation goes first and waits at the engine; the meeting's job waits behind it.
        const int port = hold_engine();
        ASSERT_NE(port, 0);
        ASSERT_TRUE(desktop().xdotool({"keydown", "Control_R"}));
        ASSERT_TRUE(test::eventually([&] { return session->visible("pille"); }));
        auto player = session->say(tone);
        ASSERT_TRUE(player->wait().has_value());
        ASSERT_TRUE(desktop().xdotool({"keyup", "Control_R"}));
        ASSERT_TRUE(test::eventually([&] { return request_waiting(port); })) << session->log();
        // The panel made way for the dictation; the user opens it again from the tray.
        ASSERT_TRUE(test::eventually([&] { return !session->visible("panel"); }));
        ASSERT_TRUE(session->click_tray());
        ASSERT_TRUE(test::eventually([&] { return session->visible("panel"); }));
    }

    ASSERT_NO_FATAL_FAILURE(record_tone());
    if (c.phase != Phase::Recording) {
        const int port = c.phase == Phase::Queued ? -1 : hold_engine();
        ASSERT_NE(port, 0);
        ASSERT_TRUE(click_meeting_button());
        // While it is written the meeting button is disabled.
        ASSERT_TRUE(test::eventually([&] { return !meeting_button().has_value(); }));
        if (c.phase == Phase::Transcribing) {
            ASSERT_TRUE(test::eventually([&] { return request_waiting(port); })) << session->log();
            EXPECT_EQ(new_files(".wav").size(), 1u) << "the audio is written before it is transcribed";
        } else {
            EXPECT_TRUE(new_files(".wav").empty()) << "the meeting's job has not begun yet";
        }
    }

    int expected_code = 0;
    switch (c.end) {
    case End::TrayQuit: ASSERT_TRUE(session->choose_from_menu(QUIT)); break;
    case End::TrayRestart: ASSERT_TRUE(session->choose_from_menu(RESTART)); break;
    case End::Terminate:
        app->signal(SIGTERM);
        expected_code = 128 + SIGTERM;
        break;
    case End::HangUp:
        app->signal(SIGHUP);
        expected_code = 128 + SIGHUP;
        break;
    case End::DisplayGone:
        display_gone = true;
        desktop().end_x_server();
        expected_code = 1;
        break;
    }
    const auto exited = app->wait();
    ASSERT_TRUE(exited.has_value()) << "the program did not end; log:\n" << session->log();
    EXPECT_EQ(*exited, expected_code) << app->stderr_text();

    ASSERT_NO_FATAL_FAILURE(expect_tone_in_one_new_wav());
    EXPECT_TRUE(new_files(".txt").empty()) << "no transcript when the program ends first";

    if (c.end == End::TrayRestart) {
        // The new instance comes up as usual.
        EXPECT_TRUE(test::eventually([&] { return session->log_count("startet · ") >= 2 && !session->app_pids().empty(); }))
            << session->log();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, AppMeetingEnd,
    ::testing::Values(EndCase{"QuitWhileRecording", Phase::Recording, End::TrayQuit},
                      EndCase{"RestartWhileRecording", Phase::Recording, End::TrayRestart},
                      EndCase{"TerminatedWhileRecording", Phase::Recording, End::Terminate},
                      EndCase{"DisplayGoneWhileRecording", Phase::Recording, End::DisplayGone},
                      EndCase{"QuitWhileTranscribing", Phase::Transcribing, End::TrayQuit},
                      EndCase{"RestartWhileTranscribing", Phase::Transcribing, End::TrayRestart},
                      EndCase{"HangUpWhileTranscribing", Phase::Transcribing, End::HangUp},
                      EndCase{"QuitWhileWaitingBehindADictation", Phase::Queued, End::TrayQuit},
                      EndCase{"RestartWhileWaitingBehindADictation", Phase::Queued, End::TrayRestart}),
    [](const auto& info) { return info.param.name; });

TEST_F(AppMeeting, FinishedMeetingGetsAudioAndTranscriptAndOutlivesASecondStart)
{
    ASSERT_NO_FATAL_FAILURE(record_tone());
    // A second start only hands over to this instance: the meeting goes on.
    auto second = session->start();
    const auto second_exit = second->wait();
    ASSERT_TRUE(second_exit.has_value());
    EXPECT_EQ(*second_exit, 0);
    auto player = session->say(tone);
    ASSERT_TRUE(player->wait().has_value());
    ASSERT_TRUE(click_meeting_button());

    ASSERT_TRUE(test::eventually([&] { return session->log_count("] Meeting abgeschrieben (") > 0; })) << session->log();
    const auto texts = new_files(".txt");
    ASSERT_EQ(texts.size(), 1u);
    const auto wavs = new_files(".wav");
    ASSERT_EQ(wavs.size(), 1u);
    EXPECT_EQ(fs::path(wavs.front()).replace_extension(".txt"), texts.front());
    const auto samples = wav_samples(wavs.front());
    EXPECT_GE(seconds_of_tone(samples), TONE_SECONDS) << "both tones, before and after the second start";
    EXPECT_TRUE(test::read_file(texts.front()).starts_with("\xEF\xBB\xBFMeeting vom "));
    EXPECT_EQ(session->log_count("Meeting-Ton beim Beenden"), 0u) << session->log();
    EXPECT_TRUE(app->running());
}

}  // namespace
}  // namespace qw::app_test
