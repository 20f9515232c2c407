// The worker's decisions for transcripts the real engine cannot be made to produce (a random
// speech model never says "Musik" on request): here the engine step is a fake that answers a
// chosen text, and the clipboard steps record what they were given. Settings file and log
// are the real ones, in a private data folder. The end-to-end tests run the real chain.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/data/log.h"
#include "core/data/settings.h"
#include "core/dictation/dictation_worker.h"
#include "test_support.h"

namespace qw {
namespace {

using namespace std::chrono_literals;

// Every data file of this program lives in one private folder, set before anything runs.
struct PrivateDataFolder {
    test::TempDir dir;
    PrivateDataFolder()
    {
        setenv("APPDATA", (dir / "appdata").c_str(), 1);
        setenv("HOME", (dir / "home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    }
};
// The object is constructed during static initialisation, before any test runs, so every settings
// and log path the program derives already points into the temporary folder. Its TempDir lives
// until the test binary exits.
const PrivateDataFolder private_data_folder;

// Writes a sine that advances 0.05 radians per sample, so its root mean square is about
// amplitude/√2. With the level rule of twelve times the RMS capped at one, tone(16'000, 0.3f)
// gives about 12 × 0.21 ≈ 2.5, capped to 1, which is far above the silence threshold.
std::vector<float> tone(std::size_t count, float amplitude)
{
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = amplitude * std::sin(static_cast<float>(i) * 0.05f);
    return samples;
}

// What the fake steps saw, in call order.
struct Calls {
    std::vector<std::string> steps;
    std::vector<std::string> texts;
    bool busy_during_transcribe = false;
};

// Each test gets a fresh AppState and fresh Calls, but the log file is the real one and is shared
// by every test, so only the part written after SetUp is examined.
class DictationWorker : public ::testing::Test {
protected:
    AppState state;
    Calls calls;
    // This is the text the fake engine answers whenever transcription_result holds a value; tests
    // overwrite it before calling run.
    std::string transcript = "hallo welt";
    // Only whether this holds an error matters. When it holds a value, the fake ignores that value
    // and answers transcript instead.
    std::expected<std::string, std::string> transcription_result;
    std::size_t log_size_before = 0;

    void SetUp() override
    {
        // A line is written before the size is measured, so the measured end lies after this
        // marker and new_log returns only what the worker wrote during the test.
        log_line("Test beginnt.");
        log_size_before = test::read_file(log_path()).size();
    }

    WorkerServices services()
    {
        WorkerServices s;
        // The fake records the language and the length mode, for example
        // "transcribe:de:dictation", so the tests can check which settings reached the engine
        // call.
        s.transcribe = [this](std::span<const float>, std::string_view language, TranscriptionLength length) {
            calls.steps.push_back("transcribe:" + std::string(language) +
                                  (length == TranscriptionLength::Meeting ? ":meeting" : ":dictation"));
            calls.busy_during_transcribe = state.busy.load();
            if (!transcription_result.has_value())
                return transcription_result;
            return std::expected<std::string, std::string>(transcript);
        };
        // The fake turns "äh." into an empty string and upper-cases a leading ASCII letter only.
        // "grüße aus köln" becomes "Grüße aus köln", while a leading "ä" would stay as it is.
        s.clean_text = [this](std::string_view text) {
            calls.steps.push_back("clean");
            // Stands in for the clean-up: drops the filler "äh" and capitalises.
            std::string out(text);
            if (out == "äh.")
                return std::string();
            if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
                out[0] = static_cast<char>(out[0] - 'a' + 'A');
            return out;
        };
        // The tag carries the key, which proves the stored API key is handed through. The appended
        // marker shows in the final text whether correction ran.
        s.correct_online = [this](std::string_view text, std::string_view key) {
            calls.steps.push_back("correct:" + std::string(key));
            return std::string(text) + " (korrigiert)";
        };
        s.paste_text = [this](std::string_view text) {
            calls.steps.push_back("paste");
            calls.texts.emplace_back(text);
        };
        s.set_clipboard_text = [this](std::string_view text) {
            calls.steps.push_back("clipboard");
            calls.texts.emplace_back(text);
        };
        s.open_path = [this](const std::filesystem::path& path) { calls.steps.push_back("open:" + path.string()); };
        return s;
    }

    // Setting a value makes the fake answer transcript. A fresh set of services is built on every
    // call, so each job sees the current fixture members.
    void run(std::vector<float> samples)
    {
        transcription_result = std::string();
        process_job(state, DictationJob{std::move(samples)}, services());
    }
    void run_failing(std::vector<float> samples, std::string error)
    {
        transcription_result = std::unexpected(std::move(error));
        process_job(state, DictationJob{std::move(samples)}, services());
    }

    // Returns only the bytes appended since SetUp, which is why the tests can count newlines to
    // count the worker's log lines.
    std::string new_log() { return test::read_file(log_path()).substr(log_size_before); }
    // Puts a non-empty panel state in place. A worker that clears it afterwards is what
    // panel_invalidated detects, and a job dropped early must leave it untouched.
    void mark_panel_sent()
    {
        std::lock_guard lock(state.last_panel_json_mutex);
        state.last_panel_json = "{\"gesendet\":true}";
    }
    bool panel_invalidated()
    {
        std::lock_guard lock(state.last_panel_json_mutex);
        return state.last_panel_json.empty();
    }
};

TEST(HallucinationFilter, DropsCreditsAndClosingWordsButKeepsRealSentences)
{
    struct Case {
        std::string_view transcript;
        bool dropped;
    };
    // Drops empty text, punctuation only, symbols only, and known closing phrases. A phrase counts
    // only at the start and only while the rest adds fewer than 25 bytes to the key.
    const Case cases[] = {
        {"...", true},
        {"", true},
        {" ♪ ♪ ", true},
        {"Vielen Dank fürs Zuschauen!", true},
        {"VIELEN DANK FÜR'S ZUSCHAUEN.", true},
        {"Untertitel im Auftrag des ZDF, 2021", true},
        {"Untertitel der Amara.org-Community", true},
        {"Musik hören ist schön", true},                                // 23-byte key, < 5 + 25
        {"Musik ist für mich ein wichtiger Teil des Lebens", false},     // much longer than "musik"
        {"Thanks for watching, see you next time and goodbye", false},  // >= 19 + 25 bytes
        {"(Musik)", true},
        {"Die Musik war laut.", false},  // must start with the phrase
        {"Hallo Welt.", false},
        {"42", false},  // digits are text
        {"Ⅻ", false},   // a letter number counts as alphanumeric
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_no_text(c.transcript), c.dropped) << "transcript: " << c.transcript;
}

TEST(HallucinationFilter, KeyTrimsPunctuationAndUsesFullLowerCase)
{
    EXPECT_EQ(hallucination_key("  «Vielen Dank fürs Zuschauen!»  "), "vielen dank fürs zuschauen");
    EXPECT_EQ(hallucination_key("¡¿...ÄRGER?!"), "ärger");
    // Full lower-case mapping: capital I with dot above becomes i + combining dot (3 bytes).
    EXPECT_EQ(hallucination_key("İ"), "i\xCC\x87");
    // When nothing alphanumeric is left after trimming, the key is empty.
    EXPECT_EQ(hallucination_key("?!"), "");
}

TEST(HallucinationFilter, SlackIsCountedInBytesOfTheKey)
{
    // "musik" + 24 more bytes is still dropped, + 25 is kept.
    EXPECT_TRUE(is_no_text("musik" + std::string(24, 'a')));
    // 5 + 25 = 30 bytes reaches the limit, so the text counts as real speech.
    EXPECT_FALSE(is_no_text("musik" + std::string(25, 'a')));
    // "ü" is two bytes: 12 of them are 24 bytes.
    std::string umlauts;
    for (int i = 0; i < 12; ++i)
        umlauts += "ü";
    EXPECT_TRUE(is_no_text("musik" + umlauts));
    EXPECT_FALSE(is_no_text("musik" + umlauts + "ü"));
}

TEST(RecordingLevel, IsTwelveTimesTheRootMeanSquareCappedAtOne)
{
    // Every sample is 0.01, so the RMS is 0.01 and the level is 12 × 0.01 = 0.12.
    EXPECT_NEAR(recording_level(std::vector<float>(100, 0.01f)), 0.12f, 1e-6f);
    // The RMS squares the samples, so the sign does not matter: 12 × 0.5 = 6, which is capped to
    // 1.
    EXPECT_FLOAT_EQ(recording_level(std::vector<float>(100, -0.5f)), 1.0f);
    // No samples gives level 0 rather than a division by zero.
    EXPECT_FLOAT_EQ(recording_level({}), 0.0f);
}

TEST_F(DictationWorker, DropsShortRecordingsWithoutAWord)
{
    mark_panel_sent();
    // 6'399 samples is one below the minimum length, so the job ends before any step runs, without
    // a log line and without touching the panel.
    run(tone(6'399, 0.5f));
    EXPECT_TRUE(calls.steps.empty());
    EXPECT_EQ(new_log(), "");
    EXPECT_FALSE(panel_invalidated());
}

TEST_F(DictationWorker, DropsSilentRecordingsBeforeBusyIsSet)
{
    mark_panel_sent();
    // Exactly 6'400 samples passes the length check and is then dropped as silence, because its
    // level is 0.
    run(std::vector<float>(6'400, 0.0f));
    run(std::vector<float>(16'000, 0.001f));  // level 0.012
    EXPECT_TRUE(calls.steps.empty());
    const std::string log = new_log();
    // Each of the two silent jobs writes exactly one line.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
    EXPECT_NE(log.find("] Diktat verworfen (kein Ton).\n"), std::string::npos);
    EXPECT_FALSE(panel_invalidated());
    EXPECT_FALSE(state.busy.load());
}

TEST_F(DictationWorker, ProcessesARecordingJustAboveTheSilenceThreshold)
{
    // The level is 12 × 0.0013 = 0.0156. Together with the 0.012 case above, this places the
    // silence threshold between those two values.
    run(std::vector<float>(6'400, 0.0013f));  // level 0.0156
    ASSERT_FALSE(calls.steps.empty());
    EXPECT_EQ(calls.steps.front(), "transcribe:de:dictation");
}

TEST_F(DictationWorker, PastesCleansCorrectsAndRecordsTheText)
{
    {
        std::lock_guard lock(state.api_key_mutex);
        state.api_key = "sk-test";
    }
    mark_panel_sent();
    transcript = "grüße aus köln";
    run(tone(16'000, 0.3f));

    // Order matters: clean runs before correction, and the text is inserted last.
    EXPECT_EQ(calls.steps, (std::vector<std::string>{"transcribe:de:dictation", "clean", "correct:sk-test", "paste"}));
    EXPECT_TRUE(calls.busy_during_transcribe);
    EXPECT_FALSE(state.busy.load());
    EXPECT_TRUE(panel_invalidated());
    ASSERT_EQ(calls.texts.size(), 1u);
    // The fake clean capitalised the "g", and the fake correction appended its marker.
    EXPECT_EQ(calls.texts[0], "Grüße aus köln (korrigiert)");

    std::lock_guard lock(state.settings_mutex);
    ASSERT_FALSE(state.settings.verlauf.empty());
    const Eintrag& entry = state.settings.verlauf.front();
    EXPECT_EQ(entry.text, "Grüße aus köln (korrigiert)");
    EXPECT_EQ(entry.zeit, format_now("%H:%M"));
    EXPECT_EQ(entry.datum, format_now("%Y-%m-%d"));

    // 27 characters, although the UTF-8 text is 29 bytes long; the time is what the fakes and the
    // settings file took on this machine.
    const std::string log = new_log();
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\] Diktat fertig in \d+\.\ds \(27 Zeichen\)\.\n)"))) << log;
    EXPECT_EQ(log.find("Grüße"), std::string::npos) << "the text itself must never be logged";

    // The history reached the settings file.
    const auto saved = nlohmann::json::parse(test::read_file(data_dir() / "einstellungen.json"));
    EXPECT_EQ(saved.at("verlauf").at(0).at("text"), "Grüße aus köln (korrigiert)");
}

// With no API key stored, the correction step is skipped, and "hallo welt" is inserted as cleaned.
TEST_F(DictationWorker, WithoutKeyUsesTheCleanedTextAndMakesNoRequest)
{
    run(tone(16'000, 0.3f));
    EXPECT_EQ(calls.steps, (std::vector<std::string>{"transcribe:de:dictation", "clean", "paste"}));
    EXPECT_EQ(calls.texts.at(0), "Hallo welt");
}

TEST_F(DictationWorker, WithCorrectionOffSendsTheTranscriptUnchanged)
{
    {
        std::lock_guard lock(state.settings_mutex);
        // Turning korrektur off skips both clean and online correction. Turning einfuegen off
        // sends the text to the clipboard instead of pasting it. sprache reaches the engine call
        // as its language.
        state.settings.korrektur = false;
        state.settings.einfuegen = false;
        state.settings.sprache = "en";
    }
    {
        std::lock_guard lock(state.api_key_mutex);
        state.api_key = "sk-test";
    }
    transcript = "äh, also hallo";
    run(tone(16'000, 0.3f));
    EXPECT_EQ(calls.steps, (std::vector<std::string>{"transcribe:en:dictation", "clipboard"}));
    EXPECT_EQ(calls.texts.at(0), "äh, also hallo");
}

TEST_F(DictationWorker, TextTheCleanUpEmptiesIsStillInsertedAndRecorded)
{
    // The transcript is not filtered as "no text", but the fake clean empties it. The empty result
    // still goes through insertion, history and the log.
    transcript = "äh.";
    {
        std::lock_guard lock(state.api_key_mutex);
        state.api_key = "sk-test";
    }
    run(tone(16'000, 0.3f));
    EXPECT_EQ(calls.steps, (std::vector<std::string>{"transcribe:de:dictation", "clean", "paste"}));
    EXPECT_EQ(calls.texts.at(0), "");
    std::lock_guard lock(state.settings_mutex);
    EXPECT_EQ(state.settings.verlauf.at(0).text, "");
    EXPECT_NE(new_log().find("(0 Zeichen).\n"), std::string::npos);
}

TEST_F(DictationWorker, NoTextAndHallucinationsEndTheJobWithOneLine)
{
    // Each of these texts ends the job right after transcription: there is no clean step, nothing
    // is inserted and no history entry is written, but busy is reset and the panel is invalidated.
    for (std::string text : {"", "...", "Vielen Dank fürs Zuschauen!"}) {
        transcript = text;
        mark_panel_sent();
        run(tone(16'000, 0.3f));
        EXPECT_FALSE(state.busy.load());
        EXPECT_TRUE(panel_invalidated());
    }
    EXPECT_EQ(calls.steps, std::vector<std::string>(3, "transcribe:de:dictation"));
    const std::string log = new_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
    std::size_t lines = 0;
    for (std::size_t at = log.find("] Kein Text erkannt.\n"); at != std::string::npos;
         at = log.find("] Kein Text erkannt.\n", at + 1))
        ++lines;
    EXPECT_EQ(lines, 3u);
    std::lock_guard lock(state.settings_mutex);
    EXPECT_TRUE(state.settings.verlauf.empty());
}

TEST_F(DictationWorker, FailedTranscriptionIsLoggedAndTheWorkerGoesOn)
{
    mark_panel_sent();
    // The error text from the engine step appears verbatim in the log line.
    run_failing(tone(16'000, 0.3f), "Spracherkennung beendet (exit code: 1)");
    EXPECT_FALSE(state.busy.load());
    EXPECT_TRUE(panel_invalidated());
    EXPECT_NE(new_log().find("] Fehler bei der Verarbeitung (App läuft weiter): Spracherkennung beendet (exit code: 1)\n"),
              std::string::npos);
    // This second job shows that the failure left no state behind that blocks the next job.
    run(tone(16'000, 0.3f));
    EXPECT_EQ(calls.texts, std::vector<std::string>{"Hallo welt"});
}

TEST_F(DictationWorker, HistoryKeepsTheNewestFiveHundred)
{
    {
        std::lock_guard lock(state.settings_mutex);
        // The history starts full, with 500 entries.
        for (int i = 0; i < 500; ++i)
            state.settings.verlauf.push_back(Eintrag{"alt " + std::to_string(i), "10:00", "2025-01-01"});
    }
    transcript = "neu";
    run(tone(16'000, 0.3f));
    std::lock_guard lock(state.settings_mutex);
    ASSERT_EQ(state.settings.verlauf.size(), 500u);
    EXPECT_EQ(state.settings.verlauf.front().text, "Neu");
    // The new entry goes to the front, and the oldest entry, "alt 499", is dropped to keep the
    // count at 500.
    EXPECT_EQ(state.settings.verlauf.back().text, "alt 498");
}

TEST_F(DictationWorker, SettingsChangedDuringTranscriptionDoNotAffectTheRunningJob)
{
    WorkerServices s = services();
    auto inner = s.transcribe;
    // The wrapper turns insertion off in the middle of transcription. Because "paste" is still the
    // last step, the worker must have read its settings before the engine call.
    s.transcribe = [&](std::span<const float> samples, std::string_view language, TranscriptionLength length) {
        {
            std::lock_guard lock(state.settings_mutex);
            state.settings.einfuegen = false;
        }
        return inner(samples, language, length);
    };
    transcription_result = std::string();
    process_job(state, DictationJob{tone(16'000, 0.3f)}, s);
    EXPECT_EQ(calls.steps.back(), "paste");
}

TEST_F(DictationWorker, ChannelDeliversJobsInOrderAndTheLoopEndsWhenItCloses)
{
    JobChannel channel;
    transcription_result = std::string();
    WorkerServices s = services();
    int counter = 0;
    // The counter shows which jobs reached the engine. The short job never does, so the
    // 32'000-sample job gets 1.
    s.transcribe = [&](std::span<const float> samples, std::string_view, TranscriptionLength) {
        return std::expected<std::string, std::string>("text " + std::to_string(samples.size()) + " " +
                                                       std::to_string(counter++));
    };
    channel.send(DictationJob{tone(16'000, 0.3f)});
    channel.send(DictationJob{tone(100, 0.3f)});  // too short: dropped in between
    channel.send(DictationJob{tone(32'000, 0.3f)});
    channel.close();
    // The loop must drain the queue and then return; a hang fails the test instead of blocking it.
    auto finished = std::make_shared<std::promise<void>>();
    // The thread is detached and the promise is shared, so a worker loop that never returns cannot
    // block the test from ending.
    std::thread([&, finished] {
        run_dictation_worker(channel, state, s);
        finished->set_value();
    }).detach();
    const auto ended = finished->get_future();
    if (!test::eventually([&] { return ended.wait_for(0s) == std::future_status::ready; })) {
        ADD_FAILURE() << "the worker loop did not return after the channel closed";
        // The test ends the process at once, because returning would destroy channel, state and
        // calls while the stuck thread still refers to them.
        std::_Exit(1);  // the stuck thread still uses this test's objects
    }
    // The fake clean capitalised "text", and the jobs arrive in the order they were sent.
    EXPECT_EQ(calls.texts, (std::vector<std::string>{"Text 16000 0", "Text 32000 1"}));
}

}  // namespace
}  // namespace qw
