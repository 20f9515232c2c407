// The pill and the status ticker inside the test program, on the real desktop: the pill follows
// the push-to-talk key without taking the focus from the application being dictated into, shows
// the microphone level and the silent-microphone warning, hides the panel while the user
// dictates, and the tray image follows dictations and meetings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/meeting.h"
#include "core/recorder.h"
#include "shell/panel.h"
#include "shell_session.h"

namespace qw::app_test {
namespace {

using Clock = std::chrono::steady_clock;

// The pill's status lines as the page's text reads back (JSON text).
const std::string LISTENING = "\"Hört zu …\"";
const std::string NO_SOUND = "\"Kein Ton – Mikrofon prüfen\"";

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
    EXPECT_TRUE(test::eventually([&] { return pill_text() == NO_SOUND && state().silence_warning.load(); }))
        << pill_text();
    auto player = shell->env().say(speech);
    EXPECT_TRUE(test::eventually([&] { return pill_text() == LISTENING && !state().silence_warning.load(); }))
        << pill_text();
    ASSERT_TRUE(player->wait().has_value());
    ASSERT_TRUE(test::never_within(2s, [&] { return state().silence_warning.load() || pill_text() != LISTENING; }))
        << pill_text();
    release_and_wait_for_the_worker();
    EXPECT_FALSE(state().silence_warning.load());

    // A recording that ends while the warning shows leaves it on the hidden page ...
    ASSERT_TRUE(shell->push_to_talk(true));
    ASSERT_TRUE(test::eventually([&] { return pill_shown(); }));
    ASSERT_TRUE(test::eventually([&] { return pill_text() == NO_SOUND; })) << pill_text() << shell->env().log();
    release_and_wait_for_the_worker();
    EXPECT_FALSE(state().silence_warning.load());
    EXPECT_EQ(pill_text(), NO_SOUND);

    // ... and the next one starts listening again, although its level never changes the flag.
    player = shell->env().say(speech);
    ASSERT_TRUE(shell->push_to_talk(true));
    ASSERT_TRUE(test::eventually([&] { return pill_shown(); }));
    EXPECT_TRUE(test::eventually([&] { return pill_text() == LISTENING; })) << pill_text();
    EXPECT_TRUE(test::eventually([&] { return peak() >= 0.01f; }));
    EXPECT_FALSE(state().silence_warning.load());
    ASSERT_TRUE(player->wait().has_value());
    ASSERT_TRUE(shell->push_to_talk(false));
    ASSERT_TRUE(test::eventually([&] { return pill_gone(); }));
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
