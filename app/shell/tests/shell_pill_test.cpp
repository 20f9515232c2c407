// The pill and the status ticker inside the test program, on the real desktop: the pill follows
// the push-to-talk key without taking the focus from the application being dictated into, shows
// the microphone level and the silent-microphone warning (never carried over into the next
// pill), hides the panel while the user dictates, and the tray image follows dictations and
// meetings.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ranges>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/capture/recorder.h"
#include "core/meeting/meeting.h"
#include "shell/panel.h"
#include "shell/status_ticker.h"
#include "shell_session.h"

namespace qw::app_test {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The pill's status lines as the page's text reads back (JSON text).
const std::string LISTENING = "\"Hört zu\u00a0…\"";
const std::string NO_SOUND = "\"Kein Ton – Mikrofon prüfen\"";

// Makes the pill page note what it draws: its visibility and text at each frame and at each
// change of its visibility, into window.__gesehen ([[visibility, text], ...], without repeats).
// A window that is shown again first shows the last frame its page drew before it was hidden.
const std::string SEEN_RECORDER =
    "(function(){window.__gesehen=[];var t=document.getElementById('text');"
    "var notiere=function(){var e=[document.visibilityState,t.textContent],l=window.__gesehen[window.__gesehen.length-1];"
    "if(!l||l[0]!==e[0]||l[1]!==e[1])window.__gesehen.push(e);};"
    "document.addEventListener('visibilitychange',notiere);"
    "var bild=function(){notiere();requestAnimationFrame(bild);};requestAnimationFrame(bild);notiere();return true;})()";

const std::string SENTENCE = "Hallo, hier spricht der Test. Eins, zwei, drei, vier.";

class Pill : public ::testing::Test {
protected:
    void SetUp() override
    {
        shell = shell_for_test();
        ASSERT_NE(shell, nullptr);
        ASSERT_TRUE(shell->page_ready("pille"));
        ASSERT_TRUE(shell->page_ready("panel"));
        ASSERT_TRUE(shell->engine_ready());
        ASSERT_TRUE(shell->env().tray_icon().has_value());
    }

    void TearDown() override
    {
        if (shell == nullptr)
            return;
        (void)shell->push_to_talk(false);
        // Whatever the last recording started is finished before the session goes.
        EXPECT_TRUE(test::eventually([&] {
            std::lock_guard lock(state().meeting_state_mutex);
            return !state().busy.load() && !is_recording(state().dictation_recorder) &&
                   state().meeting_state == MeetingState::Aus;
        }));
        if (HasFailure())
            (void)desktop().screenshot((test::build_dir() / "shell_pill_failure.png").string());
    }

    AppState& state() { return shell->state(); }
    test::Desktop& desktop() { return shell->desktop(); }

    std::string pill_text() { return shell->value("pille", "document.getElementById('text').textContent"); }

    // What the pill page noted since SEEN_RECORDER (or since it was emptied).
    json seen()
    {
        const json noted = json::parse(shell->value("pille", "window.__gesehen"), nullptr, false);
        EXPECT_TRUE(noted.is_array()) << noted.dump();
        return noted.is_array() ? noted : json::array();
    }

    // The tallest bar of the level meter in CSS pixels (4 when it has heard nothing).
    double tallest_bar()
    {
        const std::string value = shell->value(
            "pille", "Math.max.apply(null,Array.prototype.map.call(document.querySelectorAll('#wellen i'),"
                     "function(b){return parseFloat(b.style.height)||0}))");
        const auto number = nlohmann::json::parse(value, nullptr, false);
        return number.is_number() ? number.get<double>() : 0.0;
    }

    float peak()
    {
        std::lock_guard lock(state().peak_level_mutex);
        return state().peak_level;
    }

    // The last change of the warning the ticker decided, once it is one of this kind for the
    // running recording.
    std::optional<SilenceChange> silence_change(bool warned)
    {
        const Clock::time_point start = recording_start_instant(state().dictation_recorder);
        std::optional<SilenceChange> change;
        const bool found = test::eventually([&] {
            std::lock_guard lock(state().last_silence_change_mutex);
            change = state().last_silence_change;
            return change && change->recording_start == start && change->warned == warned;
        });
        return found ? change : std::nullopt;
    }

    // Whether the silence rule lets the ticker judge the change's recording at this instant.
    static bool judged(const SilenceChange& change, Clock::time_point at)
    {
        return silence_judged(at, change.recording_start, SoundArrival{change.first_samples, change.stream_opened});
    }

    // The warning came at the rule's point, on the ticker's own clock: at the first of the
    // recording's ticks that may judge its silence, after levels that were all silence.
    static void expect_warned_at_the_rules_point(const SilenceChange& warning)
    {
        EXPECT_TRUE(judged(warning, warning.at)) << "warned before the rule lets the ticker judge";
        if (warning.previous_tick)
            EXPECT_FALSE(judged(warning, *warning.previous_tick)) << "warned a tick or more after the rule's point";
        EXPECT_FALSE(warning.levels.empty());
        EXPECT_TRUE(std::ranges::all_of(warning.levels, [](float level) { return level < SILENCE_PEAK; }))
            << ::testing::PrintToString(warning.levels);
    }

    bool pill_shown() { return state().pill_visible.load() && shell->env().visible("pille"); }
    bool pill_gone() { return !state().pill_visible.load() && !shell->env().visible("pille"); }

    // The tray tile as the screen shows it, probed beside the mark: the idle image is dark, the
    // active one violet.
    enum class Tile { Dark, Violet, Other };
    Tile tray_tile()
    {
        const auto icon = shell->env().tray_icon();
        if (!icon)
            return Tile::Other;
        const auto colour = desktop().pixel(icon->x + icon->width / 5, icon->y + icon->height / 4);
        if (!colour)
            return Tile::Other;
        const int r = int(*colour >> 16 & 0xFF);
        const int g = int(*colour >> 8 & 0xFF);
        const int b = int(*colour & 0xFF);
        if (b > 170 && b > g + 70 && r > g)
            return Tile::Violet;
        if (r < 90 && g < 90 && b < 90)
            return Tile::Dark;
        return Tile::Other;
    }

    // Lines the worker writes for each recording it was handed.
    std::size_t worker_verdicts()
    {
        const std::string log = shell->env().log();
        std::size_t count = 0;
        for (const char* line : {"] Diktat fertig in ", "] Kein Text erkannt.", "] Diktat verworfen", "] Fehler bei der Verarbeitung"})
            for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
                ++count;
        return count;
    }

    // Releases the key and waits until the pill has gone and the worker is done with the
    // recording: its paste (a synthetic Ctrl+V) must not land in the next recording.
    void release_and_wait_for_the_worker()
    {
        const std::size_t before = worker_verdicts();
        ASSERT_TRUE(shell->push_to_talk(false));
        ASSERT_TRUE(test::eventually([&] { return pill_gone(); }));
        ASSERT_TRUE(test::eventually([&] { return worker_verdicts() > before && !state().busy.load(); }))
            << shell->env().log();
    }

    ShellSession* shell = nullptr;
};

TEST_F(Pill, FollowsTheKeyWithItsLevelAndLeavesTheFocusWithTheEntry)
{
    const unsigned long entry = shell->env().start_entry_window();
    ASSERT_NE(entry, 0u);
    EXPECT_TRUE(test::eventually([&] { return tray_tile() == Tile::Dark; }));

    // The panel is open when a dictation starts: it goes, the pill comes.
    ASSERT_TRUE(shell->on_ui([] { show_panel(); }));
    ASSERT_TRUE(test::eventually([&] { return shell->env().visible("panel"); }));
    ASSERT_TRUE(shell->push_to_talk(true));
    EXPECT_TRUE(test::eventually([&] { return pill_shown(); }));
    EXPECT_TRUE(test::eventually([&] { return !shell->env().visible("panel"); }));
    ASSERT_TRUE(shell->push_to_talk(false));
    ASSERT_TRUE(test::eventually([&] { return pill_gone(); }));

    // The user dictates into the entry: it keeps the focus from key down to key up and after.
    ASSERT_TRUE(desktop().xdotool({"windowactivate", "--sync", std::to_string(entry)}));
    ASSERT_TRUE(test::eventually([&] { return desktop().has_focus(entry); }));
    bool focus_kept = true;
    auto focused = [&] {
        focus_kept = focus_kept && desktop().has_focus(entry);
        return true;
    };

    ASSERT_TRUE(shell->push_to_talk(true));
    ASSERT_TRUE(test::eventually([&] { return focused() && pill_shown(); }));

    // Centred in the work area, its bottom 12 px above the work area's bottom (scale 1).
    const auto area = desktop().work_area();
    const auto pill = shell->env().window("pille");
    ASSERT_TRUE(area && pill);
    EXPECT_EQ(pill->width, 480);
    EXPECT_EQ(pill->height, 130);
    EXPECT_EQ(pill->x, area->x + area->width / 2 - 240);
    EXPECT_EQ(pill->y, area->y + area->height - 130 - 12);

    auto player = shell->env().say(shell->env().speech(SENTENCE));
    EXPECT_TRUE(test::eventually([&] { return focused() && tallest_bar() > 8.0; })) << tallest_bar();
    EXPECT_TRUE(test::eventually([&] { return focused() && peak() >= 0.01f; })) << peak();
    // (A machine slow enough to let 1.2 s pass before the sound arrives shows the warning first.)
    EXPECT_TRUE(test::eventually([&] { return focused() && pill_text() == LISTENING; })) << pill_text();
    EXPECT_FALSE(state().silence_warning.load());
    EXPECT_TRUE(state().tray_active.load());
    EXPECT_TRUE(test::eventually([&] { return focused() && tray_tile() == Tile::Violet; }));
    ASSERT_TRUE(player->wait().has_value());

    ASSERT_TRUE(shell->push_to_talk(false));
    EXPECT_TRUE(test::eventually([&] { return focused() && pill_gone(); }));
    EXPECT_TRUE(test::eventually([&] { return focused() && !state().tray_active.load(); }));
    EXPECT_TRUE(test::eventually([&] { return focused() && tray_tile() == Tile::Dark; }));
    EXPECT_EQ(peak(), 0.0f);
    // Until the dictation has been pasted, nothing of ours takes the focus either.
    EXPECT_TRUE(test::eventually([&] { return focused() && !state().busy.load(); }));
    EXPECT_TRUE(focus_kept) << "the entry lost the keyboard focus while the pill was shown";
}

TEST_F(Pill, WarnsOfASilentMicrophoneUntilSpeechArrives)
{
    const fs::path speech = shell->env().speech(SENTENCE);
    ASSERT_FALSE(speech.empty());

    // Silence after the grace period warns; speech takes the warning back for the rest of the
    // recording, silence after it does not bring it back.
    ASSERT_TRUE(shell->push_to_talk(true));
    ASSERT_TRUE(test::eventually([&] { return pill_shown(); }));
    ASSERT_TRUE(test::eventually([&] { return pill_text() == NO_SOUND && state().silence_warning.load(); }))
        << pill_text();
    const auto warning = silence_change(true);
    ASSERT_TRUE(warning);
    expect_warned_at_the_rules_point(*warning);
    auto player = shell->env().say(speech);
    EXPECT_TRUE(test::eventually([&] { return pill_text() == LISTENING && !state().silence_warning.load(); }))
        << pill_text();
    // Taken back at the first tick that read a level above the threshold.
    const auto taken_back = silence_change(false);
    ASSERT_TRUE(taken_back);
    EXPECT_TRUE(judged(*taken_back, taken_back->at));
    ASSERT_FALSE(taken_back->levels.empty());
    EXPECT_GE(taken_back->levels.back(), SILENCE_PEAK);
    EXPECT_TRUE(std::ranges::all_of(taken_back->levels | std::views::take(taken_back->levels.size() - 1),
                                    [](float level) { return level < SILENCE_PEAK; }))
        << ::testing::PrintToString(taken_back->levels);
    ASSERT_TRUE(player->wait().has_value());
    ASSERT_TRUE(test::never_within(2s, [&] { return state().silence_warning.load() || pill_text() != LISTENING; }))
        << pill_text();
    release_and_wait_for_the_worker();
    EXPECT_FALSE(state().silence_warning.load());

    // A recording that ends while the warning shows: before the pill goes, its page draws the
    // listening text, the picture the next pill begins with ...
    ASSERT_EQ(shell->value("pille", SEEN_RECORDER), "true");
    ASSERT_TRUE(shell->push_to_talk(true));
    ASSERT_TRUE(test::eventually([&] { return pill_shown(); }));
    ASSERT_TRUE(test::eventually([&] { return pill_text() == NO_SOUND; })) << pill_text() << shell->env().log();
    release_and_wait_for_the_worker();
    EXPECT_FALSE(state().silence_warning.load());
    EXPECT_EQ(pill_text(), LISTENING);
    const json drawn = seen();
    const json visible_warning = json::array({"visible", json::parse(NO_SOUND)});
    const json visible_listening = json::array({"visible", json::parse(LISTENING)});
    const auto last_visible =
        std::ranges::find(drawn | std::views::reverse, "visible", [](const json& e) { return e[0]; });
    ASSERT_NE(last_visible, (drawn | std::views::reverse).end()) << drawn.dump();
    EXPECT_EQ(*last_visible, visible_listening) << "the pill went with the warning drawn: " << drawn.dump();
    EXPECT_NE(std::ranges::find(drawn, visible_warning), drawn.end()) << drawn.dump();

    // ... and the next one starts listening again, although its level never changes the flag:
    // from the moment it shows, its page never draws the old warning.
    ASSERT_EQ(shell->value("pille", "window.__gesehen=[];true"), "true");
    player = shell->env().say(speech);
    ASSERT_TRUE(shell->push_to_talk(true));
    ASSERT_TRUE(test::eventually([&] { return pill_shown(); }));
    EXPECT_TRUE(test::eventually([&] { return pill_text() == LISTENING; })) << pill_text();
    const json shown = seen();
    EXPECT_NE(std::ranges::find(shown, visible_listening), shown.end()) << "never drawn while shown: " << shown.dump();
    EXPECT_EQ(std::ranges::find(shown, visible_warning), shown.end()) << "the old warning was drawn: " << shown.dump();
    EXPECT_TRUE(test::eventually([&] { return peak() >= 0.01f; }));
    EXPECT_FALSE(state().silence_warning.load());
    ASSERT_TRUE(player->wait().has_value());
    ASSERT_TRUE(shell->push_to_talk(false));
    ASSERT_TRUE(test::eventually([&] { return pill_gone(); }));
}

// A microphone that delivers nothing until the test writes into its pipe: one whose sound comes
// late, as on a busy machine or from a headset that is still switching its profile. The
// dictation recorder opens a new stream on it at its next start.
class LateMicrophone {
public:
    explicit LateMicrophone(ShellSession& shell) : shell_(shell), fifo_(shell.env().root() / "spaet.fifo")
    {
        module_ = pulse().load_module("module-pipe-source", {"file=" + fifo_.string(), "source_name=spaet",
                                                             "format=s16le", "rate=16000", "channels=1"});
        ok_ = module_.has_value() && pulse().pactl({"set-default-source", "spaet"}) && close_dictation_stream();
    }
    ~LateMicrophone()
    {
        // The recorder lets go of the pipe before it goes, and takes the virtual microphone again.
        (void)close_dictation_stream();
        (void)pulse().pactl({"set-default-source", MICROPHONE});
        if (module_)
            (void)pulse().pactl({"unload-module", std::to_string(*module_)});
    }
    bool ok() const { return ok_; }

    // Writes the samples (16-bit, 16 kHz, mono) into the microphone as fast as it would hear them.
    bool speak(const std::vector<char>& samples)
    {
        const int fd = ::open(fifo_.c_str(), O_WRONLY);
        if (fd < 0)
            return false;
        constexpr std::size_t CHUNK = 640;  // 20 ms
        auto due = Clock::now();
        bool written = true;
        for (std::size_t at = 0; at < samples.size() && written; at += CHUNK) {
            const std::size_t size = std::min(CHUNK, samples.size() - at);
            written = ::write(fd, samples.data() + at, size) == static_cast<ssize_t>(size);
            due += 20ms;
            std::this_thread::sleep_until(due);
        }
        ::close(fd);
        return written;
    }

    // The recorder closes its stream, so its next start opens a new one.
    bool close_dictation_stream()
    {
        Recorder& recorder = shell_.state().dictation_recorder;
        stop_microphone_thread(recorder);
        return test::eventually([&] {
            std::lock_guard lock(recorder.capture->mutex);
            return recorder.capture->state.held_streams == 0;
        });
    }

private:
    test::PulseServer& pulse() { return shell_.env().pulse(); }

    ShellSession& shell_;
    fs::path fifo_;
    std::optional<int> module_;
    bool ok_ = false;
};

TEST_F(Pill, AMicrophoneWhoseSoundComesLateIsNotTakenForASilentOne)
{
    const fs::path speech = shell->env().speech(SENTENCE);
    ASSERT_FALSE(speech.empty());
    const fs::path raw = shell->env().root() / "spaet.raw";
    ASSERT_EQ(test::run({"sox", speech.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t",
                         "raw", raw.string()}), 0);
    const std::string bytes = test::read_file(raw);
    const std::vector<char> samples(bytes.begin(), bytes.end());
    ASSERT_GT(samples.size(), 32000u);

    LateMicrophone microphone(*shell);
    ASSERT_TRUE(microphone.ok());
    std::atomic<bool> warned = false;
    std::atomic<bool> watching = true;
    std::thread watcher([&] {
        while (watching.load()) {
            if (state().silence_warning.load())
                warned = true;
            std::this_thread::sleep_for(10ms);
        }
    });

    // Its first sound comes more than twice the grace after the stream opened, yet well within
    // the time a new stream is given to deliver: the pill listens and never warns.
    ASSERT_TRUE(shell->push_to_talk(true));
    ASSERT_TRUE(test::eventually([&] { return is_recording(state().dictation_recorder); }));
    const SoundArrival opened = sound_arrival(state().dictation_recorder);
    ASSERT_FALSE(opened.first_samples);
    std::this_thread::sleep_until(opened.stream_opened + 2 * SILENCE_GRACE + 200ms);
    EXPECT_FALSE(warned.load()) << "warned before the microphone delivered anything";
    ASSERT_TRUE(microphone.speak(samples));
    const SoundArrival heard = sound_arrival(state().dictation_recorder);
    ASSERT_TRUE(heard.first_samples);
    EXPECT_GT(*heard.first_samples - heard.stream_opened, 2 * SILENCE_GRACE);
    EXPECT_GE(peak(), 0.01f);
    EXPECT_EQ(pill_text(), LISTENING);
    watching = false;
    watcher.join();
    EXPECT_FALSE(warned.load()) << "warned of a microphone whose sound came late";
    release_and_wait_for_the_worker();

    // One that delivers nothing at all is warned of once a new stream has had its patience ...
    ASSERT_TRUE(microphone.close_dictation_stream());
    ASSERT_TRUE(shell->push_to_talk(true));
    ASSERT_TRUE(test::eventually([&] { return is_recording(state().dictation_recorder); }));
    ASSERT_TRUE(test::eventually([&] { return pill_text() == NO_SOUND && state().silence_warning.load(); }))
        << pill_text();
    const auto warning = silence_change(true);
    ASSERT_TRUE(warning);
    expect_warned_at_the_rules_point(*warning);
    EXPECT_FALSE(warning->first_samples);
    EXPECT_GT(warning->at - warning->stream_opened, FIRST_SAMPLES_PATIENCE);
    EXPECT_FALSE(sound_arrival(state().dictation_recorder).first_samples);

    // ... and its sound, when it comes after all, takes the warning back.
    std::thread speaker([&] { EXPECT_TRUE(microphone.speak(samples)); });
    EXPECT_TRUE(test::eventually([&] { return pill_text() == LISTENING && peak() >= 0.01f; })) << pill_text();
    speaker.join();
    EXPECT_FALSE(state().silence_warning.load());
    release_and_wait_for_the_worker();
}

TEST_F(Pill, RunningMeetingShowsTheActiveTrayImageAndNoPill)
{
    EXPECT_TRUE(test::eventually([&] { return tray_tile() == Tile::Dark; }));
    toggle_meeting();
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(state().meeting_state_mutex);
        return state().meeting_state == MeetingState::Laeuft;
    }));
    EXPECT_TRUE(test::eventually([&] { return state().tray_active.load(); }));
    EXPECT_TRUE(test::eventually([&] { return tray_tile() == Tile::Violet; }));

    // The key does not dictate during a meeting, so the pill stays away however long it is held.
    ASSERT_TRUE(shell->push_to_talk(true));
    ASSERT_TRUE(test::never_within(1500ms, [&] { return state().pill_visible.load() || shell->env().visible("pille"); }));
    ASSERT_TRUE(shell->push_to_talk(false));
    EXPECT_TRUE(state().tray_active.load());

    toggle_meeting();
    EXPECT_TRUE(test::eventually([&] { return !state().tray_active.load(); }));
    EXPECT_TRUE(test::eventually([&] { return tray_tile() == Tile::Dark; }));
    EXPECT_FALSE(state().pill_visible.load());
}

}  // namespace
}  // namespace qw::app_test
