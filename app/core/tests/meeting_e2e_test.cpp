// Meetings end to end: the meeting recorder on the real (virtual) microphone, the real engine,
// both output files in the XDG documents folder, and the text file handed to the default
// handler that the test registered through XDG (it records the path it was asked to open).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <regex>
#include <set>

#include "core/meeting/meeting.h"
#include "core/speech/engine_supervisor.h"
#include "desktop_session_gtest.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::DesktopSession;
using e2e::count_of;
using test::eventually;

std::uint32_t little_endian_u32(const std::string& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

class Meeting : public ::testing::Test {
protected:
    DesktopSession* session = nullptr;
    std::size_t log_before = 0;
    std::set<fs::path> files_before;

    void SetUp() override
    {
        session = e2e::session_for_test();
        ASSERT_NE(session, nullptr);
        ASSERT_TRUE(session->settle());
        ASSERT_EQ(meeting_state(), MeetingState::Aus);
        log_before = session->log_text().size();
        files_before = files();
    }

    MeetingState meeting_state()
    {
        std::lock_guard lock(session->state().meeting_state_mutex);
        return session->state().meeting_state;
    }

    fs::path folder() const { return session->documents() / "Quenlo Whisper"; }

    std::set<fs::path> files() const { return test::folder_entries(folder()); }

    std::vector<fs::path> new_files() const
    {
        std::vector<fs::path> added;
        for (const auto& path : files())
            if (!files_before.contains(path))
                added.push_back(path);
        return added;
    }

    std::string new_log() { return session->log_text().substr(log_before); }

    void start()
    {
        toggle_meeting();
        ASSERT_EQ(meeting_state(), MeetingState::Laeuft) << new_log();
        ASSERT_TRUE(is_recording(session->state().meeting_recorder));
    }

    // The samples the meeting recorder holds so far.
    std::size_t recorded()
    {
        Recorder& recorder = session->state().meeting_recorder;
        std::lock_guard lock(recorder.capture->mutex);
        return recorder.capture->state.samples.size();
    }

    // Stops the meeting once it is long enough to be kept, and waits until the worker has written
    // it. Its length counts the samples the microphone delivered, which a loaded machine delivers
    // late: what the test played may not all have arrived when the player ends.
    void stop_and_wait()
    {
        ASSERT_TRUE(eventually([&] { return recorded() >= MIN_MEETING_SAMPLES; })) << recorded() << "\n" << new_log();
        toggle_meeting();
        ASSERT_TRUE(eventually([&] { return meeting_state() == MeetingState::Aus; })) << new_log();
    }

    // The two files of the one meeting this test made: base path without extension.
    fs::path written_meeting()
    {
        const auto added = new_files();
        EXPECT_EQ(added.size(), 2u) << new_log();
        for (const auto& path : added)
            if (path.extension() == ".txt")
                return fs::path(path).replace_extension();
        ADD_FAILURE() << "no text file was written";
        return {};
    }
};

TEST_F(Meeting, RecordedMeetingBecomesAudioAndTranscriptAndTheTextIsOpened)
{
    start();
    EXPECT_EQ(count_of(new_log(), "] Meeting-Aufnahme gestartet.\n"), 1u) << new_log();

    // Push-to-talk rests while the meeting records.
    ASSERT_TRUE(session->key("keydown", "Control_R"));
    EXPECT_TRUE(test::never_within(200ms, [&] { return session->recording(); }));
    ASSERT_TRUE(session->key("keyup", "Control_R"));

    ASSERT_TRUE(session->say(session->speech("Willkommen zur Besprechung.")));
    ASSERT_TRUE(session->say(session->room_noise()));
    stop_and_wait();

    const fs::path base = written_meeting();
    ASSERT_FALSE(base.empty());
    const std::string name = base.filename().string();
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(name, parts, std::regex(R"(Meeting (\d{4})-(\d\d)-(\d\d) (\d\d)-(\d\d)-(\d\d))")))
        << name;

    // The audio: a 16 kHz mono 16-bit WAV of at least the two seconds a meeting needs.
    const std::string wav = test::read_file(fs::path(base).replace_extension(".wav"));
    ASSERT_GE(wav.size(), 44u + 64'000u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(little_endian_u32(wav, 4), wav.size() - 8);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(little_endian_u32(wav, 24), 16'000u);
    EXPECT_EQ(little_endian_u32(wav, 40), wav.size() - 44);
    const std::size_t samples = (wav.size() - 44) / 2;

    // The transcript: header from the start time and the length, the cleaned text, the credit.
    const std::string text = test::read_file(fs::path(base).replace_extension(".txt"));
    const std::string header = "\xEF\xBB\xBFMeeting vom " + parts[3].str() + "." + parts[2].str() + "." +
                               parts[1].str() + ", " + parts[4].str() + ":" + parts[5].str() + " Uhr\r\n" +
                               "Dauer: 0 Min. " + std::to_string(samples / 16'000) + " Sek.\r\n\r\n";
    ASSERT_TRUE(text.starts_with(header)) << text.substr(0, 120);
    const std::string closing = "\r\n\r\n\xE2\x80\x94\r\nAbgeschrieben mit Quenlo Whisper \xC2\xB7 \xC2\xA9 2026 Korvane\r\n";
    ASSERT_TRUE(text.ends_with(closing));
    const std::string body = text.substr(header.size(), text.size() - header.size() - closing.size());
    EXPECT_FALSE(body.empty());
    EXPECT_EQ(count_of(body, "\n"), count_of(body, "\r\n")) << "every line end is CR LF";

    // The default handler was asked to open exactly the text file.
    const std::string expected_record = fs::path(base).replace_extension(".txt").string() + "\n";
    EXPECT_TRUE(eventually([&] { return test::read_file(session->opener_record()).ends_with(expected_record); }))
        << test::read_file(session->opener_record());

    EXPECT_EQ(count_of(new_log(), "] Meeting abgeschrieben (" + std::to_string(samples / 16'000) + " s).\n"), 1u)
        << new_log();
    EXPECT_EQ(count_of(new_log(), "Meeting-Abschrift fehlgeschlagen"), 0u) << new_log();
}

TEST_F(Meeting, TooShortMeetingIsDroppedWithoutFiles)
{
    // The length counts recorded samples, which a slow player would stretch past 2 s: the meeting
    // is stopped as soon as the microphone delivers, with the room noise on its way.
    auto noise = session->say_in_background(session->room_noise());
    start();
    ASSERT_TRUE(eventually([&] { return recorded() > 0; }));
    toggle_meeting();
    EXPECT_EQ(meeting_state(), MeetingState::Aus);
    EXPECT_TRUE(test::never_within(1s, [&] { return !new_files().empty(); })) << "files of a dropped meeting";
    EXPECT_EQ(count_of(new_log(), "Meeting abgeschrieben"), 0u) << new_log();
}

TEST_F(Meeting, FailedTranscriptionStillWritesTheAudioWithThePlaceholder)
{
    // The engine dies and cannot come back: its model is gone.
    const fs::path model = model_path();
    const fs::path hidden = fs::path(model).replace_extension(".versteckt");
    fs::rename(model, hidden);
    {
        std::lock_guard lock(engine_process().mutex);
        if (engine_process().process)
            ::kill(engine_process().process->child.pid(), SIGKILL);
    }

    start();
    ASSERT_TRUE(session->say(session->speech("Das wird nicht abgeschrieben.")));
    ASSERT_TRUE(session->say(session->room_noise()));
    stop_and_wait();
    fs::rename(hidden, model);

    const fs::path base = written_meeting();
    ASSERT_FALSE(base.empty());
    const std::string wav = test::read_file(fs::path(base).replace_extension(".wav"));
    ASSERT_GE(wav.size(), 44u + 64'000u);
    const std::size_t seconds = (wav.size() - 44) / 2 / 16'000;
    const std::string text = test::read_file(fs::path(base).replace_extension(".txt"));
    EXPECT_NE(text.find("Dauer: 0 Min. " + std::to_string(seconds) + " Sek.\r\n\r\n[Kein Text erkannt]\r\n\r\n\xE2\x80\x94\r\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(count_of(new_log(), "] Meeting-Abschrift fehlgeschlagen: Spracherkennung beendet ("), 1u) << new_log();
    EXPECT_TRUE(eventually([&] {
            return test::read_file(session->opener_record())
                .ends_with(fs::path(base).replace_extension(".txt").string() + "\n");
        }));
}

}  // namespace
}  // namespace qw
