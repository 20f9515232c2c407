// Push-to-talk against a real X server (keys held with xdotool, or on the server's own keyboard)
// and a real PulseAudio with a virtual microphone. The poll loop runs on its own thread exactly as
// in the application; only its clock is shifted where the 300 s limit and the 30 s idle close are
// crossed.
#include "core/capture/push_to_talk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "core/capture/recorder.h"
#include "core/data/log.h"
#include "core/data/settings.h"
#include "focused_entry.h"
#include "key_tap.h"
#include "keyboard_hold.h"
#include "platform/input_injection.h"
#include "session_services.h"
#include "test_support.h"
#include "x_server.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::eventually;

// A key held down by an xdotool process (the X server lets go of a client's keys when it ends).
class HeldKey {
public:
    explicit HeldKey(std::string keysym)
        : keysym_(std::move(keysym))
        , holder_({"xdotool", "keydown", keysym_, "sleep", "600"})
    {
    }
    ~HeldKey() { test::run({"xdotool", "keyup", keysym_}); }

private:
    std::string keysym_;
    test::Child holder_;
};


TEST(PushToTalkKeys, UnknownIdsMeanTheFirstRow)
{
    const struct {
        const char* id;
        const char* expected;
        std::uint64_t virtual_key;
    } cases[] = {
        {"control_rechts", "control_rechts", 0xA3},
        {"control_links", "control_links", 0xA2},
        {"shift_rechts", "shift_rechts", 0xA1},
        {"alt_rechts", "alt_rechts", 0xA5},
        {"", "control_rechts", 0xA3},
        {"Control_Links", "control_rechts", 0xA3},
        {"alt_rechts ", "control_rechts", 0xA3},
        {"shift", "control_rechts", 0xA3},
    };
    for (const auto& c : cases) {
        const PushToTalkKey key = find_push_to_talk_key(c.id);
        EXPECT_EQ(key.key_id, c.expected) << '"' << c.id << '"';
        EXPECT_EQ(key.virtual_key, c.virtual_key) << c.id;
    }
    EXPECT_EQ(find_push_to_talk_key("shift_rechts").menu_label, "\u21E7 Umschalt rechts");
    EXPECT_EQ(find_push_to_talk_key("alt_rechts").hold_text, "Alt Gr halten");
}

class PushToTalk : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x.ok()) << x.error();
        ASSERT_TRUE(pulse.ok()) << pulse.error();
        ::setenv("APPDATA", appdata.path().c_str(), 1);
        ::setenv("DISPLAY", x.display().c_str(), 1);
        test::export_environment(pulse.env());
        ASSERT_TRUE(pulse.add_default_virtual_microphone("virtmic"));
        start_room_noise();

        state->job_sender = std::make_shared<JobChannel>();
        state->engine_status.ready = true;
        drain = std::thread([this] {
            while (auto job = state->job_sender->receive()) {
                std::lock_guard lock(jobs_mutex);
                jobs.push_back(std::get<DictationJob>(std::move(*job)).samples);
            }
        });
        options.now = [this] { return Clock::now() + clock_offset.load(); };
        options.play_cue = [this](std::string_view cue) {
            std::lock_guard lock(cues_mutex);
            cues.emplace_back(cue);
        };
    }

    // A virtual microphone delivers in the blocks its feed is played with (seconds by default);
    // a real one every few milliseconds. Endless silence played with a short latency into the
    // feed makes it behave like a real one.
    void start_room_noise()
    {
        auto options = pulse.child_options();
        options.stdin_file = "/dev/zero";
        room_noise = std::make_unique<test::Child>(
            std::vector<std::string>{"pacat", "--playback", "--device=virtmic_feed", "--format=s16le", "--rate=16000",
                                     "--channels=1", "--latency-msec=10"},
            options);
    }

    void start_polling()
    {
        poller = std::jthread([this](std::stop_token stop) { run_hotkey_poll(*state, options, stop); });
    }

    void TearDown() override
    {
        if (poller.joinable()) {
            poller.request_stop();
            poller.join();
        }
        if (state->job_sender)
            state->job_sender->close();
        if (drain.joinable())
            drain.join();
        stop_microphone_thread(state->dictation_recorder);
        eventually([&] { return !stream_open(); });
    }

    std::size_t job_count()
    {
        std::lock_guard lock(jobs_mutex);
        return jobs.size();
    }

    std::vector<std::string> cue_list()
    {
        std::lock_guard lock(cues_mutex);
        return cues;
    }

    bool stream_open()
    {
        std::lock_guard lock(state->dictation_recorder.capture->mutex);
        return state->dictation_recorder.capture->state.stream_open;
    }

    bool recording() { return is_recording(state->dictation_recorder); }

    std::size_t recorded_samples()
    {
        std::lock_guard lock(state->dictation_recorder.capture->mutex);
        return state->dictation_recorder.capture->state.samples.size();
    }

    std::size_t count_in_log(const std::string& needle)
    {
        const std::string text = test::read_file(log_path());
        std::size_t count = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++count;
        return count;
    }

    // A first press that opens the stream and waits until the microphone delivers, so later
    // presses record from their first poll on. Returns the jobs and cues it left behind.
    void warm_up_microphone()
    {
        {
            HeldKey key("Control_R");
            ASSERT_TRUE(eventually([&] { return recorded_samples() > 0; }));
        }
        ASSERT_TRUE(eventually([&] { return !recording() && !state->key_down.load(); }));
        ASSERT_TRUE(stream_open());
        // The release's job (when the press was long enough) and its cue arrive a moment later.
        std::this_thread::sleep_for(300ms);
        jobs_before = job_count();
        cues_before = cue_list().size();
    }

    std::vector<std::string> new_cues()
    {
        auto all = cue_list();
        return {all.begin() + static_cast<std::ptrdiff_t>(cues_before), all.end()};
    }

    test::TempDir appdata;
    test::XServer x;
    test::PulseServer pulse;
    std::unique_ptr<test::Child> room_noise;
    std::unique_ptr<AppState> state = std::make_unique<AppState>();
    HotkeyPollOptions options;
    std::atomic<Clock::duration> clock_offset{Clock::duration::zero()};
    std::jthread poller;
    std::thread drain;
    std::mutex jobs_mutex;
    std::vector<std::vector<float>> jobs;  // guarded by jobs_mutex
    std::mutex cues_mutex;
    std::vector<std::string> cues;  // guarded by cues_mutex
    std::size_t jobs_before = 0;
    std::size_t cues_before = 0;
};

TEST_F(PushToTalk, HoldingRecordsAndReleaseSendsTheRecordingWithCues)
{
    start_polling();
    const auto tone = appdata / "tone.wav";
    ASSERT_EQ(test::run({"sox", "-n", "-r", "44100", "-c", "1", "-b", "16", tone.string(), "synth", "1.5", "sine", "330",
                         "vol", "0.5"}),
              0);
    {
        HeldKey key("Control_R");
        ASSERT_TRUE(eventually([&] { return recording(); }));
        EXPECT_TRUE(state->key_down.load());
        EXPECT_EQ(cue_list(), std::vector<std::string>{"Tink"});
        test::Child player({"paplay", "--latency-msec=10", "--device=virtmic_feed", tone.string()},
                          pulse.child_options());
        EXPECT_EQ(player.wait(), 0);
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(eventually([&] { return job_count() == 1; }));
    EXPECT_FALSE(recording());
    EXPECT_TRUE(eventually([&] { return !state->key_down.load(); }));
    EXPECT_EQ(cue_list(), (std::vector<std::string>{"Tink", "Pop"}));
    EXPECT_TRUE(stream_open());  // kept for the next press

    // The job holds the spoken tone at 16 kHz.
    std::vector<float> samples;
    {
        std::lock_guard lock(jobs_mutex);
        samples = jobs.front();
    }
    EXPECT_GE(samples.size(), 1.5 * 16000);
    float peak = 0.0f;
    for (float s : samples)
        peak = std::max(peak, std::abs(s));
    EXPECT_NEAR(peak, 0.5f, 0.05f);
}

TEST_F(PushToTalk, ATapIsDroppedButAHalfSecondPressIsSent)
{
    start_polling();
    warm_up_microphone();
    // The X server times the tap, and its time stamps say how long the poller's key events are
    // apart: well below the 0.4 s of sound a dictation needs.
    const auto held = test::tap_key(x.display(), "Control_R", 250ms);
    ASSERT_TRUE(held.has_value()) << held.error();
    ASSERT_LT(held->count(), static_cast<long>(MIN_PUSH_TO_TALK_SAMPLES / 16)) << "the server stretched the tap";
    ASSERT_TRUE(eventually([&] { return !recording(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(job_count(), jobs_before);
    EXPECT_EQ(new_cues(), std::vector<std::string>{"Tink"});  // no "Pop"

    {
        HeldKey key("Control_R");
        ASSERT_TRUE(eventually([&] { return recording(); }));
        std::this_thread::sleep_for(550ms);
    }
    EXPECT_TRUE(eventually([&] { return job_count() == jobs_before + 1; }));
    EXPECT_EQ(new_cues(), (std::vector<std::string>{"Tink", "Tink", "Pop"}));
    std::lock_guard lock(jobs_mutex);
    EXPECT_GE(jobs.back().size(), 6400u);
}

TEST_F(PushToTalk, AChordDiscardsTheRecordingAndDeadensTheKeyUntilReleased)
{
    start_polling();
    warm_up_microphone();
    {
        HeldKey control("Control_R");
        ASSERT_TRUE(eventually([&] { return recording(); }));
        std::this_thread::sleep_for(600ms);  // long enough to be sent on a plain release
        {
            HeldKey c("c");
            ASSERT_TRUE(eventually([&] { return !recording(); }));
            EXPECT_TRUE(state->suppress_until_release.load());
        }
        // C released, Ctrl still held: nothing starts again.
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(recording());
        EXPECT_TRUE(state->suppress_until_release.load());
    }
    ASSERT_TRUE(eventually([&] { return !state->suppress_until_release.load(); }));
    EXPECT_EQ(count_in_log("] Aufnahme verworfen (Tastenkürzel).\n"), 1u);
    EXPECT_EQ(job_count(), jobs_before);
    EXPECT_EQ(new_cues(), std::vector<std::string>{"Tink"});

    // A new press works again.
    {
        HeldKey control("Control_R");
        ASSERT_TRUE(eventually([&] { return recording(); }));
        std::this_thread::sleep_for(600ms);
    }
    EXPECT_TRUE(eventually([&] { return job_count() == jobs_before + 1; }));
}

// The last dictation's paste (Ctrl+V sent into the focused window) with a Ctrl key as the
// push-to-talk key. Sent when the user has let go, it may press that very key, and a poll that
// falls between its press and its release must not take it for the user's. It may as well come
// while the user holds the key for the next dictation: the keys are held on the server's own
// keyboard, as the user's are, so the paste's keys come from another device, and a release of a
// key the user holds would let go of it on the core keyboard all the same.
// (One test: the paste keeps its display connection for the life of the process.)
TEST_F(PushToTalk, ThePastesCtrlNeitherStartsNorEndsARecording)
{
    // The focused application owns the clipboard with a text, so a Ctrl+V into it inserts that text.
    test::FocusedEntry entry({"--clipboard-text", "Diktat"});
    ASSERT_TRUE(entry.ready());
    std::string pasted;
    const auto paste = [&] {
        const auto sent = platform::send_ctrl_v();
        ASSERT_TRUE(sent) << sent.error();
        pasted += "Diktat";
        EXPECT_TRUE(eventually([&] { return entry.text() == pasted; })) << entry.text();
    };
    {
        std::lock_guard lock(state->settings_mutex);
        state->settings.taste = "control_links";
    }
    start_polling();
    for (int i = 0; i < 20; ++i)
        paste();
    EXPECT_EQ(cue_list(), std::vector<std::string>{});

    const struct {
        const char* taste;
        std::vector<std::string> held;
    } cases[] = {
        {"control_links", {"Control_L"}},
        {"control_rechts", {"Control_R"}},
        {"control_links", {"Control_L", "Control_R"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.held));
        {
            std::lock_guard lock(state->settings_mutex);
            state->settings.taste = c.taste;
        }
        jobs_before = job_count();
        cues_before = cue_list().size();
        // A press right after a paste is the user's.
        paste();
        {
            test::KeyboardHold user(x.display(), c.held);
            ASSERT_TRUE(user.ok()) << user.error();
            ASSERT_TRUE(eventually([&] { return recorded_samples() >= MIN_PUSH_TO_TALK_SAMPLES; }));

            paste();
            EXPECT_TRUE(user.all_down());
            // Seen released, the key would end the recording at the next poll.
            EXPECT_TRUE(test::never_within(1s, [&] { return !recording() || !state->key_down.load(); }));
            EXPECT_EQ(job_count(), jobs_before);
        }
        // One recording for the whole press, sent when the user lets go.
        EXPECT_TRUE(eventually([&] { return job_count() == jobs_before + 1; }));
        EXPECT_EQ(new_cues(), (std::vector<std::string>{"Tink", "Pop"}));
        ASSERT_TRUE(eventually([&] { return !recording() && !state->key_down.load(); }));
    }
}

TEST_F(PushToTalk, ModifiersWhileHoldingAreNoChord)
{
    start_polling();
    HeldKey control("Control_R");
    ASSERT_TRUE(eventually([&] { return recording(); }));
    for (const char* modifier : {"Shift_L", "Alt_L", "Super_L", "Caps_Lock"}) {
        HeldKey held(modifier);
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(recording()) << modifier;
    }
    EXPECT_FALSE(state->suppress_until_release.load());
}

TEST_F(PushToTalk, NothingRecordsWhileTheEngineIsNotReadyOrAMeetingRuns)
{
    start_polling();
    warm_up_microphone();
    {
        std::lock_guard lock(state->engine_status_mutex);
        state->engine_status.ready = false;
    }
    {
        HeldKey control("Control_R");
        ASSERT_TRUE(eventually([&] { return state->key_down.load(); }));
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(recording());
        // The engine becomes ready while the key is held: the recording starts at that poll.
        {
            std::lock_guard lock(state->engine_status_mutex);
            state->engine_status.ready = true;
        }
        EXPECT_TRUE(eventually([&] { return recording(); }));
        std::this_thread::sleep_for(600ms);
        // A meeting starting ends the dictation as a release would.
        {
            std::lock_guard lock(state->meeting_state_mutex);
            state->meeting_state = MeetingState::Laeuft;
        }
        EXPECT_TRUE(eventually([&] { return !recording() && job_count() == jobs_before + 1; }));
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(recording());
    }
    EXPECT_EQ(new_cues(), (std::vector<std::string>{"Tink", "Pop"}));
}

TEST_F(PushToTalk, TheThreeHundredSecondLimitSendsAtOnceAndIgnoresTheRestOfThePress)
{
    start_polling();
    warm_up_microphone();
    {
        HeldKey control("Control_R");
        ASSERT_TRUE(eventually([&] { return recording(); }));
        // The limit sends what there is: wait until there is something.
        ASSERT_TRUE(eventually([&] { return recorded_samples() > 0; }));
        // 300 whole seconds are still allowed: the clock is put at 300 s into the recording.
        clock_offset.store(std::chrono::seconds(300) -
                           (Clock::now() - recording_start_instant(state->dictation_recorder)));
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(recording());
        EXPECT_EQ(job_count(), jobs_before);
        // From 301 s on the recording goes out, without a cue and without the length test:
        // these 0.3 s would be a tap on release.
        clock_offset.store(std::chrono::seconds(301));
        ASSERT_TRUE(eventually([&] { return job_count() == jobs_before + 1; }));
        EXPECT_FALSE(recording());
        EXPECT_TRUE(state->suppress_until_release.load());
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(recording());
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(job_count(), jobs_before + 1);
    EXPECT_EQ(new_cues(), std::vector<std::string>{"Tink"});
    std::lock_guard lock(jobs_mutex);
    EXPECT_LT(jobs.back().size(), 6400u);
    EXPECT_GT(jobs.back().size(), 0u);
}

TEST_F(PushToTalk, TheMicrophoneClosesAfterThirtyIdleSeconds)
{
    start_polling();
    warm_up_microphone();
    clock_offset.store(std::chrono::seconds(29));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(stream_open());
    clock_offset.store(std::chrono::seconds(31));
    EXPECT_TRUE(eventually([&] { return !stream_open(); }));

    // The next press opens it again.
    clock_offset.store(Clock::duration::zero());
    HeldKey control("Control_R");
    EXPECT_TRUE(eventually([&] { return recording() && stream_open(); }));
    EXPECT_EQ(count_in_log("Mikrofon offen: "), 2u);
}

TEST_F(PushToTalk, AFailedMicrophoneStartMarksTheErrorAndWaitsForARelease)
{
    ASSERT_TRUE(pulse.pactl({"unload-module", "module-remap-source"}));
    ASSERT_TRUE(pulse.pactl({"unload-module", "module-null-sink"}));
    state->last_panel_json = "{\"alt\":1}";
    start_polling();
    {
        HeldKey control("Control_R");
        ASSERT_TRUE(eventually([&] { return state->microphone_error.load(); }));
        EXPECT_TRUE(state->suppress_until_release.load());
        // The poller empties the panel's last state right after it marks the error.
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(state->last_panel_json_mutex);
            return state->last_panel_json.empty();
        }));
        // The microphone comes back while the key is still held: the key stays dead.
        ASSERT_TRUE(pulse.add_default_virtual_microphone("virtmic"));
        start_room_noise();
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(recording());
    }
    EXPECT_TRUE(cue_list().empty());
    EXPECT_EQ(count_in_log("] Mikrofon öffnen fehlgeschlagen (Kein Mikrofon gefunden)\n"), 1u);

    ASSERT_TRUE(eventually([&] { return !state->suppress_until_release.load(); }));
    HeldKey control("Control_R");
    EXPECT_TRUE(eventually([&] { return recording(); }));
    EXPECT_FALSE(state->microphone_error.load());
    EXPECT_EQ(cue_list(), std::vector<std::string>{"Tink"});
}

TEST_F(PushToTalk, TheKeyFollowsTheSettingsAndAnUnknownKeyMeansRightCtrl)
{
    state->settings.taste = "unbekannt";
    start_polling();
    {
        HeldKey control("Control_R");
        EXPECT_TRUE(eventually([&] { return recording(); }));
    }
    ASSERT_TRUE(eventually([&] { return !recording(); }));

    std::vector<std::string> checked;
    set_key_menu_check_updater([&](std::string_view id) { checked.emplace_back(id); });
    set_push_to_talk_key(*state, "shift_rechts");
    EXPECT_EQ(checked, std::vector<std::string>{"shift_rechts"});
    const std::string saved = test::read_file(data_dir() / "einstellungen.json");
    EXPECT_NE(saved.find("\"shift_rechts\""), std::string::npos) << saved;
    {
        HeldKey control("Control_R");
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(recording());
    }
    {
        HeldKey shift("Shift_R");
        EXPECT_TRUE(eventually([&] { return recording(); }));
    }
    set_key_menu_check_updater(nullptr);
}

TEST_F(PushToTalk, AnXServerGoingAwayEndsTheRecordingAsAReleaseDoes)
{
    // A server of its own, so nothing else in the test speaks to it when it goes.
    auto going = std::make_unique<test::XServer>();
    ASSERT_TRUE(going->ok()) << going->error();
    ::setenv("DISPLAY", going->display().c_str(), 1);
    start_polling();
    {
        HeldKey control("Control_R");
        ASSERT_TRUE(eventually([&] { return recorded_samples() >= 2 * MIN_PUSH_TO_TALK_SAMPLES; }));
        going.reset();
        ASSERT_TRUE(eventually([&] { return job_count() == 1; }));
    }
    EXPECT_FALSE(recording());
    EXPECT_FALSE(state->key_down.load());
    EXPECT_EQ(cue_list(), (std::vector<std::string>{"Tink", "Pop"}));
}

TEST_F(PushToTalk, SettingAnUnknownOrTheCurrentKeyChangesNothing)
{
    std::vector<std::string> checked;
    set_key_menu_check_updater([&](std::string_view id) { checked.emplace_back(id); });
    state->last_panel_json = "{}";
    state->key_down = true;
    for (const char* id : {"control_rechts", "Shift_rechts", "", "alt"}) {
        set_push_to_talk_key(*state, id);
        EXPECT_EQ(state->settings.taste, "control_rechts") << id;
    }
    EXPECT_TRUE(checked.empty());
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "einstellungen.json"));
    EXPECT_EQ(state->last_panel_json, "{}");
    EXPECT_TRUE(state->key_down.load());

    set_push_to_talk_key(*state, "alt_rechts");
    EXPECT_EQ(state->settings.taste, "alt_rechts");
    EXPECT_EQ(checked, std::vector<std::string>{"alt_rechts"});
    EXPECT_TRUE(state->last_panel_json.empty());
    EXPECT_FALSE(state->key_down.load());
    set_key_menu_check_updater(nullptr);
}

}  // namespace
}  // namespace qw
