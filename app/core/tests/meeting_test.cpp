// The meeting files byte for byte, the worker's meeting branch with an engine step that fails
// or answers a chosen text (the random test model cannot be made to say a given sentence), and
// the toggle's refusals. The end-to-end meeting test runs the real microphone, engine and handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>

#include "core/app_state.h"
#include "core/capture/recorder.h"
#include "core/capture/wav.h"
#include "core/data/log.h"
#include "core/dictation/dictation_worker.h"
#include "core/meeting/meeting.h"
#include "test_support.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A private home without a configured documents folder, and a fixed time zone, set before
// anything in this program asks for them.
struct PrivateEnvironment {
    // Every path the program may look up lives inside this temporary folder.
    test::TempDir dir;
    PrivateEnvironment()
    {
        // APPDATA, HOME and XDG_CONFIG_HOME all point into the temporary folder. With no documents
        // folder configured there, meeting_folder falls back to HOME/Documents, as
        // FolderFallsBackToDocumentsInTheHomeFolder expects.
        setenv("APPDATA", (dir / "appdata").c_str(), 1);
        setenv("HOME", (dir / "home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        // Every date used below is a winter date, so local time is UTC plus one hour. The 13:07:33
        // UTC of march_fifth shows as 14:07 in the expected headers and names.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        // No sound server answers here: every microphone start fails.
        setenv("PULSE_SERVER", (dir / "no-sound-server").c_str(), 1);
        // tzset makes the C library read TZ again now, so local-time conversions use this zone and
        // not one read earlier.
        tzset();
    }
};
// This namespace-scope object is built during static initialisation, before main, so the
// environment is in place before gtest runs any case.
const PrivateEnvironment private_environment;

// 2026-03-05 14:07:33 in Berlin (winter time, UTC+1).
std::chrono::system_clock::time_point march_fifth()
{
    // 13:07:33 UTC, which is 14:07:33 local time under UTC+1.
    return std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + 13h + 7min + 33s;
}

// The fixed ending that every transcript file closes with. The expected texts below append it
// after the body.
const std::string CLOSING = "\r\n\r\n\xE2\x80\x94\r\nAbgeschrieben mit Quenlo Whisper \xC2\xB7 \xC2\xA9 2026 Korvane\r\n";

TEST(MeetingFiles, TextFileHasTheExactLayout)
{
    // Line ends in the body are written as CR LF, and an empty line separates the header from the
    // body. 32000 samples give the two seconds in the "Dauer" line.
    const std::string expected = "\xEF\xBB\xBF"
                                 "Meeting vom 05.03.2026, 14:07 Uhr\r\n"
                                 "Dauer: 0 Min. 2 Sek.\r\n"
                                 "\r\n"
                                 "Erster Absatz.\r\n\r\nZweiter Absatz.\r\nNeue Zeile." +
                                 CLOSING;
    EXPECT_EQ(meeting_text_file("Erster Absatz.\n\nZweiter Absatz.\nNeue Zeile.", 32'000, march_fifth()), expected);
    // The base name uses hyphens in the time and keeps the seconds, which the header does not
    // show.
    EXPECT_EQ(meeting_base_name(march_fifth()), "Meeting 2026-03-05 14-07-33");
}

// The seconds are the samples divided by 16000, rounded down. 47999 gives 2, 960000 gives 60 s,
// which is 1 Min. 0 Sek., and 72,000,000 gives 4500 s, which is 75 Min. Minutes are never carried
// into hours: 4561 s gives 76 Min. 1 Sek.
TEST(MeetingFiles, DurationIsWholeMinutesAndTheRemainingSeconds)
{
    struct Case {
        std::size_t samples;
        std::string_view line;
    };
    const Case cases[] = {
        {32'000, "Dauer: 0 Min. 2 Sek."},          {47'999, "Dauer: 0 Min. 2 Sek."},
        {959'999, "Dauer: 0 Min. 59 Sek."},        {960'000, "Dauer: 1 Min. 0 Sek."},
        {72'000'000, "Dauer: 75 Min. 0 Sek."},     {72'000'000 + 61 * 16'000, "Dauer: 76 Min. 1 Sek."},
    };
    for (const auto& c : cases) {
        const std::string text = meeting_text_file("x", c.samples, march_fifth());
        // Searching for the line together with the empty line after it makes sure the whole line
        // matches and that nothing follows it.
        EXPECT_NE(text.find(std::string(c.line) + "\r\n\r\n"), std::string::npos) << c.samples;
    }
}

TEST(MeetingFiles, DatesAreZeroPaddedInLocalTime)
{
    // 2027-01-02 03:04:05 UTC is 04:04:05 in Berlin.
    const auto start = std::chrono::sys_days{std::chrono::year{2027} / 1 / 2} + 3h + 4min + 5s;
    // A January date at 04:04:05 shows that month, day, hour, minute and second are each padded to
    // two digits.
    EXPECT_EQ(meeting_base_name(start), "Meeting 2027-01-02 04-04-05");
    EXPECT_TRUE(meeting_text_file("x", 32'000, start).starts_with("\xEF\xBB\xBFMeeting vom 02.01.2027, 04:04 Uhr\r\n"));
}

TEST(MeetingFiles, FolderFallsBackToDocumentsInTheHomeFolder)
{
    // HOME here comes from the private environment, so the fallback lands in the temporary folder.
    EXPECT_EQ(meeting_folder(), fs::path(std::getenv("HOME")) / "Documents" / "Quenlo Whisper");
}

// toggle_meeting works on the published record; each case sets what it relies on.
AppState& published()
{
    // A function-local static, so the record is published once, on the first call. The
    // ToggleMeeting and MeetingAtExit cases all share it and reset what they change.
    static AppState& state = publish_app_state(std::make_unique<AppState>());
    return state;
}

// Runs process_job directly on a fresh AppState with fake services. Each fake appends a tag to
// calls, so a test can check which services ran and in what order.
class MeetingBranch : public ::testing::Test {
protected:
    AppState state;
    std::vector<std::string> calls;
    // What the transcription fake returns. Cases replace it with an error or an empty string.
    std::expected<std::string, std::string> answer = std::string("hallo neuer Absatz welt");

    void SetUp() override
    {
        std::lock_guard lock(state.meeting_state_mutex);
        // A meeting handed to the worker is in Schreibt. The cases check that each job leaves it
        // at Aus.
        state.meeting_state = MeetingState::Schreibt;
    }

    WorkerServices services()
    {
        WorkerServices s;
        // The tag records the sample count, the language and the length kind, so a test can see
        // that the whole recording went out as a meeting in the configured language.
        s.transcribe = [this](std::span<const float> samples, std::string_view language, TranscriptionLength length) {
            calls.push_back("transcribe:" + std::to_string(samples.size()) + ":" + std::string(language) +
                            (length == TranscriptionLength::Meeting ? ":meeting" : ":dictation"));
            return answer;
        };
        // Replaces only the first " neuer Absatz ", which is 14 characters, with two line feeds.
        // The written file thus shows the cleaned text and not the raw answer.
        s.clean_text = [this](std::string_view text) {
            calls.push_back("clean");
            std::string out(text);
            if (auto at = out.find(" neuer Absatz "); at != std::string::npos)
                out.replace(at, 14, "\n\n");
            return out;
        };
        s.correct_online = [this](std::string_view text, std::string_view) {
            calls.push_back("correct");
            return std::string(text);
        };
        // Paste and clipboard only record a tag. Their absence from calls shows that a meeting
        // never pastes or copies.
        s.paste_text = [this](std::string_view) { calls.push_back("paste"); };
        s.set_clipboard_text = [this](std::string_view) { calls.push_back("clipboard"); };
        s.open_path = [this](const fs::path& path) { calls.push_back("open:" + path.string()); };
        return s;
    }

    // A sawtooth from -0.5 to 0.49 that repeats every 100 samples. This gives non-zero, repeatable
    // values, so the byte-for-byte WAV comparison covers real sample data.
    std::vector<float> samples(std::size_t count)
    {
        std::vector<float> out(count);
        for (std::size_t i = 0; i < count; ++i)
            out[i] = (i % 100) / 100.0f - 0.5f;
        return out;
    }

    MeetingState meeting_state()
    {
        std::lock_guard lock(state.meeting_state_mutex);
        return state.meeting_state;
    }
};

TEST_F(MeetingBranch, WritesAudioAndCleanedTranscriptThenOpensTheText)
{
    {
        std::lock_guard lock(state.settings_mutex);
        state.settings.korrektur = false;  // meetings are cleaned up regardless
        state.settings.sprache = "en";
    }
    {
        std::lock_guard lock(state.api_key_mutex);
        state.api_key = "sk-test";  // and never sent online
    }
    {
        std::lock_guard lock(state.last_panel_json_mutex);
        // A non-empty panel value that the meeting job is expected to clear.
        state.last_panel_json = "{}";
    }
    // Each case adds a different number of days, so each writes its own file pair in the folder
    // that all cases share.
    const auto start = march_fifth() + 24h;
    const auto audio = samples(40'000);
    process_job(state, MeetingJob{audio, start}, services());

    const fs::path base = meeting_folder() / "Meeting 2026-03-06 14-07-33";
    // transcribe gets all 40000 samples, then clean runs even though correction is off,
    // correct_online never runs, and opening the text file is the last call.
    EXPECT_EQ(calls, (std::vector<std::string>{"transcribe:40000:en:meeting", "clean", "open:" + base.string() + ".txt"}));
    const auto wav = encode_wav(audio);
    EXPECT_EQ(test::read_file(base.string() + ".wav"), std::string(wav.begin(), wav.end()));
    EXPECT_EQ(test::read_file(base.string() + ".txt"),
              "\xEF\xBB\xBFMeeting vom 06.03.2026, 14:07 Uhr\r\nDauer: 0 Min. 2 Sek.\r\n\r\nhallo\r\n\r\nwelt" + CLOSING);
    EXPECT_EQ(meeting_state(), MeetingState::Aus);
    EXPECT_FALSE(state.busy.load());
    std::lock_guard lock(state.last_panel_json_mutex);
    EXPECT_TRUE(state.last_panel_json.empty());
}

TEST_F(MeetingBranch, FailedTranscriptionStillWritesTheAudioWithThePlaceholder)
{
    answer = std::unexpected(std::string("Spracherkennung antwortet nicht"));
    const auto start = march_fifth() + 48h;
    // The log file is shared and only appended to. Its current size lets the case read just the
    // lines it causes.
    const std::size_t log_before = test::read_file(log_path()).size();
    process_job(state, MeetingJob{samples(32'000), start}, services());

    const fs::path base = meeting_folder() / "Meeting 2026-03-07 14-07-33";
    // 32000 samples at two bytes each give 64000 data bytes after the 44-byte header.
    EXPECT_EQ(test::read_file(base.string() + ".wav").size(), 44u + 64'000u);
    EXPECT_EQ(test::read_file(base.string() + ".txt"),
              "\xEF\xBB\xBFMeeting vom 07.03.2026, 14:07 Uhr\r\nDauer: 0 Min. 2 Sek.\r\n\r\n[Kein Text erkannt]" + CLOSING);
    const std::string log = test::read_file(log_path()).substr(log_before);
    EXPECT_NE(log.find("] Meeting-Abschrift fehlgeschlagen: Spracherkennung antwortet nicht\n"), std::string::npos) << log;
    // The closing log line still reports the two seconds even though the transcription failed.
    EXPECT_NE(log.find("] Meeting abgeschrieben (2 s).\n"), std::string::npos) << log;
    EXPECT_EQ(meeting_state(), MeetingState::Aus);
}

TEST_F(MeetingBranch, EmptyTranscriptBecomesThePlaceholderAndOldFilesAreReplaced)
{
    answer = std::string();
    const auto start = march_fifth() + 72h;
    const fs::path base = meeting_folder() / "Meeting 2026-03-08 14-07-33";
    fs::create_directories(meeting_folder());
    // The 100000-byte old files are larger than the new ones, so a write that did not replace them
    // would leave old bytes and change the sizes checked below.
    test::write_file(base.string() + ".txt", std::string(100'000, 'x'));
    test::write_file(base.string() + ".wav", std::string(100'000, 'x'));
    process_job(state, MeetingJob{samples(48'000), start}, services());
    // 48000 samples give 96000 data bytes and a length of 3 Sek.
    EXPECT_EQ(test::read_file(base.string() + ".wav").size(), 44u + 96'000u);
    EXPECT_EQ(test::read_file(base.string() + ".txt"),
              "\xEF\xBB\xBFMeeting vom 08.03.2026, 14:07 Uhr\r\nDauer: 0 Min. 3 Sek.\r\n\r\n[Kein Text erkannt]" + CLOSING);
}

TEST_F(MeetingBranch, UnwritableFolderIsReportedStillOpensTheTextAndEndsTheMeeting)
{
    // The meeting folder is a file here, so nothing can be written below it.
    const fs::path folder = meeting_folder();
    fs::remove_all(folder);
    fs::create_directories(folder.parent_path());
    // A plain file at the folder's path makes every write below it fail.
    test::write_file(folder, "kein Ordner");
    const std::size_t log_before = test::read_file(log_path()).size();
    process_job(state, MeetingJob{samples(32'000), march_fifth() + 96h}, services());
    // The blocking file is removed so that later cases can create the folder again.
    fs::remove(folder);
    ASSERT_FALSE(calls.empty());
    const fs::path base = folder / "Meeting 2026-03-09 14-07-33";
    // Even though nothing was saved, opening the text file is still the last service call.
    EXPECT_EQ(calls.back(), "open:" + base.string() + ".txt");
    EXPECT_EQ(meeting_state(), MeetingState::Aus);
    // Lost audio must not look like a saved meeting in the log.
    const std::string log = test::read_file(log_path()).substr(log_before);
    // "Not a directory" is the system's text for the error of writing below a plain file. Each of
    // the two files gets its own log line.
    EXPECT_NE(log.find("] Meeting-Datei nicht gespeichert (" + base.string() + ".wav): Not a directory\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("] Meeting-Datei nicht gespeichert (" + base.string() + ".txt): Not a directory\n"),
              std::string::npos)
        << log;
}


TEST_F(MeetingBranch, AudioIsOnDiskBeforeTheTranscriptionStarts)
{
    const auto audio = samples(40'000);
    const fs::path wav_path = meeting_folder() / "Meeting 2026-03-10 14-07-33.wav";
    std::string wav_when_transcribing;
    WorkerServices s = services();
    // The fake reads the WAV file at the moment transcription begins, so a WAV written only
    // afterwards would leave this string empty or different.
    s.transcribe = [&](std::span<const float>, std::string_view, TranscriptionLength) {
        wav_when_transcribing = test::read_file(wav_path);
        return std::expected<std::string, std::string>(std::string("hallo"));
    };
    process_job(state, MeetingJob{audio, march_fifth() + 120h}, s);
    const auto wav = encode_wav(audio);
    EXPECT_EQ(wav_when_transcribing, std::string(wav.begin(), wav.end()));
}

// The application ends while a stopped meeting waits for its worker or its transcript, or while
// it records: its audio is written as the WAV file, and no transcript follows.
class MeetingAtExit : public MeetingBranch {
protected:
    void SetUp() override
    {
        // The published record may still hold a pending meeting from an earlier case. Clearing it
        // lets each case start from none.
        MeetingBranch::SetUp();
        AppState& app = published();
        std::lock_guard lock(app.pending_meeting_mutex);
        app.pending_meeting.reset();
    }

    // Publishes the stopped meeting as toggle_meeting does when it hands it to the worker.
    MeetingJob stopped_meeting(std::size_t count, std::chrono::system_clock::time_point start)
    {
        MeetingJob job{samples(count), start};
        AppState& app = published();
        std::lock_guard lock(app.pending_meeting_mutex);
        // save_meeting_before_exit finds the stopped meeting through this published field.
        app.pending_meeting = job.recording;
        return job;
    }
};

TEST_F(MeetingAtExit, DuringTheTranscriptionKeepsTheAudioAndWritesNoTranscript)
{
    const auto start = march_fifth() + 144h;
    const fs::path base = meeting_folder() / "Meeting 2026-03-11 14-07-33";
    MeetingJob job = stopped_meeting(48'000, start);
    // The samples are copied out before the job is moved into the worker thread.
    const auto audio = job.recording->samples;

    // transcribing tells the test that the worker is inside transcription, and answer_now holds
    // the answer back until the exit save has run.
    std::promise<void> transcribing;
    std::promise<void> answer_now;
    WorkerServices s = services();
    s.transcribe = [&](std::span<const float>, std::string_view, TranscriptionLength) {
        transcribing.set_value();
        answer_now.get_future().wait();
        return std::expected<std::string, std::string>(std::string("zu spät"));
    };
    // The worker runs on the published record, the same one that save_meeting_before_exit reads.
    std::thread worker([&] { process_job(published(), std::move(job), s); });
    const auto transcription_began = transcribing.get_future();
    // eventually polls the future with a zero timeout, so the case fails instead of hanging if
    // transcription never begins.
    ASSERT_TRUE(test::eventually([&] { return transcription_began.wait_for(0s) == std::future_status::ready; }));

    save_meeting_before_exit();  // returns without waiting for the transcription
    const auto wav = encode_wav(audio);
    EXPECT_EQ(test::read_file(base.string() + ".wav"), std::string(wav.begin(), wav.end()));

    // Releasing the late answer shows that it leads to neither a transcript nor an open call.
    answer_now.set_value();
    worker.join();
    EXPECT_FALSE(fs::exists(base.string() + ".txt")) << "a transcript after the exit";
    EXPECT_TRUE(std::ranges::none_of(calls, [](const std::string& call) { return call.starts_with("open:"); }));
}

TEST_F(MeetingAtExit, BeforeTheWorkerBeganWritesTheAudioAndTheWorkerNothingMore)
{
    const auto start = march_fifth() + 168h;
    const fs::path base = meeting_folder() / "Meeting 2026-03-12 14-07-33";
    MeetingJob job = stopped_meeting(32'000, start);
    const auto audio = job.recording->samples;
    const std::size_t log_before = test::read_file(log_path()).size();

    save_meeting_before_exit();
    const auto wav = encode_wav(audio);
    EXPECT_EQ(test::read_file(base.string() + ".wav"), std::string(wav.begin(), wav.end()));
    const std::string log = test::read_file(log_path()).substr(log_before);
    // 32000 samples are reported as 2 s, with a note that no transcript follows.
    EXPECT_NE(log.find("] Meeting-Ton beim Beenden gespeichert (2 s, ohne Abschrift).\n"), std::string::npos) << log;

    // The worker reaches the job only now, while the process is on its way out.
    process_job(published(), std::move(job), services());
    // The job reaches the worker only after the exit save, and the worker calls no service at all,
    // not even transcribe.
    EXPECT_TRUE(calls.empty()) << "the worker went on after the exit";
    EXPECT_FALSE(fs::exists(base.string() + ".txt"));
    save_meeting_before_exit();
    // The second exit save must log nothing new. The search starts after the part of the log
    // already read, which holds the first message.
    EXPECT_EQ(test::read_file(log_path()).substr(log_before).find("beim Beenden", log.size()), std::string::npos)
        << "written twice";
}

TEST_F(MeetingAtExit, WhileRecordingWritesWhatWasRecorded)
{
    AppState& app = published();
    const auto recorded = samples(40'000);
    {
        // Simulates a meeting recording that started three seconds ago, with the samples it holds
        // so far.
        std::lock_guard lock(app.meeting_recorder.capture->mutex);
        app.meeting_recorder.capture->state.samples = recorded;
        app.meeting_recorder.capture->state.recording = true;
        app.meeting_recorder.capture->state.start_instant = std::chrono::steady_clock::now() - 3s;
    }
    // The file name comes from wall-clock time, while the start was set on the steady clock. The
    // search below therefore accepts any second from two before to two after this estimate.
    const auto before = std::chrono::system_clock::now() - 3s;
    save_meeting_before_exit();
    // Saving at exit also stops the recording.
    EXPECT_FALSE(is_recording(app.meeting_recorder));

    // One file named after the start of the recording, three seconds ago.
    std::optional<fs::path> written;
    for (const auto& entry : fs::directory_iterator(meeting_folder())) {
        const std::string name = entry.path().filename().string();
        for (auto at = before - 2s; at <= before + 2s; at += 1s)
            if (name == meeting_base_name(at) + ".wav")
                written = entry.path();
    }
    ASSERT_TRUE(written.has_value());
    const auto wav = encode_wav(recorded);
    EXPECT_EQ(test::read_file(*written), std::string(wav.begin(), wav.end()));
    EXPECT_FALSE(fs::exists(fs::path(*written).replace_extension(".txt")));
}

TEST(ToggleMeeting, IgnoresStartWhileTheEngineIsNotReadyOrADictationRecords)
{
    AppState& state = published();
    {
        std::lock_guard lock(state.engine_status_mutex);
        // With the engine not ready, starting a meeting is refused.
        state.engine_status.ready = false;
    }
    toggle_meeting();
    {
        std::lock_guard lock(state.meeting_state_mutex);
        EXPECT_EQ(state.meeting_state, MeetingState::Aus);
    }
    {
        std::lock_guard lock(state.engine_status_mutex);
        state.engine_status.ready = true;
    }
    {
        std::lock_guard lock(state.dictation_recorder.capture->mutex);
        // A running dictation also refuses the start. The flag is reset afterwards because the
        // record is shared with later cases.
        state.dictation_recorder.capture->state.recording = true;
    }
    toggle_meeting();
    {
        std::lock_guard lock(state.dictation_recorder.capture->mutex);
        state.dictation_recorder.capture->state.recording = false;
    }
    std::lock_guard lock(state.meeting_state_mutex);
    EXPECT_EQ(state.meeting_state, MeetingState::Aus);
    EXPECT_FALSE(is_recording(state.meeting_recorder));
}

TEST(ToggleMeeting, MicrophoneThatCannotBeOpenedSetsTheErrorAndKeepsTheMeetingOff)
{
    AppState& state = published();
    {
        std::lock_guard lock(state.engine_status_mutex);
        state.engine_status.ready = true;
    }
    // PULSE_SERVER points at a path where no sound server answers, so opening the microphone
    // fails. The flag is cleared first so the check sees a new error, and cleared again at the end
    // for the cases that follow.
    state.microphone_error = false;
    const std::size_t log_before = test::read_file(log_path()).size();
    toggle_meeting();
    EXPECT_TRUE(state.microphone_error.load());
    {
        std::lock_guard lock(state.meeting_state_mutex);
        EXPECT_EQ(state.meeting_state, MeetingState::Aus);
    }
    const std::string log = test::read_file(log_path()).substr(log_before);
    EXPECT_NE(log.find("] Mikrofon öffnen fehlgeschlagen ("), std::string::npos) << log;
    // The failure must not be logged as a started meeting.
    EXPECT_EQ(log.find("Meeting-Aufnahme gestartet"), std::string::npos) << log;
    state.microphone_error = false;
}

TEST(ToggleMeeting, DoesNothingWhileTheMeetingIsBeingWritten)
{
    AppState& state = published();
    {
        std::lock_guard lock(state.meeting_state_mutex);
        state.meeting_state = MeetingState::Schreibt;
    }
    // While the meeting is being written, toggling changes nothing. The state is then set back to
    // Aus for the cases that follow.
    toggle_meeting();
    std::lock_guard lock(state.meeting_state_mutex);
    EXPECT_EQ(state.meeting_state, MeetingState::Schreibt);
    state.meeting_state = MeetingState::Aus;
}

}  // namespace
}  // namespace qw
