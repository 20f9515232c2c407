#include "core/capture/push_to_talk.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/capture/recorder.h"
#include "core/capture/sound_cues.h"
#include "core/data/log.h"
#include "core/data/settings.h"
#include "platform/key_state.h"

namespace qw {

namespace {

using Clock = std::chrono::steady_clock;

// How often a missing keyboard (no display yet) is looked for again.
constexpr std::chrono::seconds KEYBOARD_RETRY_INTERVAL{2};

std::mutex key_menu_mutex;
KeyMenuCheckUpdater key_menu_updater;  // guarded by key_menu_mutex

class Poller {
public:
    Poller(AppState& state, const HotkeyPollOptions& options)
        : state_(state)
        , options_(options)
    {
    }

    void poll_once()
    {
        Recorder& recorder = state_.dictation_recorder;

        platform::KeyState* keys = keyboard();
        const bool keyboard_read = keys != nullptr && keys->refresh();
        // With no key down at all the push-to-talk key is up, whichever it is: the settings are
        // only read while some key is down.
        std::uint32_t virtual_key = 0;
        bool down = false;
        if (keyboard_read && keys->any_down()) {
            std::string taste;
            {
                std::lock_guard lock(state_.settings_mutex);
                taste = state_.settings.taste;
            }
            virtual_key = static_cast<std::uint32_t>(find_push_to_talk_key(taste).virtual_key);
            down = keys->is_down(virtual_key);
        }
        state_.key_down.exchange(down);

        if (down) {
            if (keys->other_key_down(virtual_key, CHORD_EXEMPT_KEYS)) {
                const bool was_suppressed = state_.suppress_until_release.exchange(true);
                if (!was_suppressed && is_recording(recorder)) {
                    (void)take_recording(recorder);
                    log_line("Aufnahme verworfen (Tastenkürzel).");
                }
            }
        } else {
            state_.suppress_until_release.exchange(false);
        }

        if (down && engine_ready() && no_meeting() && !state_.suppress_until_release.load()) {
            if (is_recording(recorder)) {
                const auto elapsed = options_.now() - recording_start_instant(recorder);
                if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() > MAX_RECORDING_SECONDS) {
                    // The limit: send what there is, without cue or length test, and wait for a release.
                    state_.suppress_until_release.exchange(true);
                    if (auto samples = take_recording(recorder))
                        send(std::move(*samples));
                }
            } else if (start_recording(recorder)) {
                recording_started_ = true;
                microphone_opened_ = true;
                cue("Tink");
                state_.microphone_error.exchange(false);
            } else {
                state_.suppress_until_release.exchange(true);
                state_.microphone_error.exchange(true);
                invalidate_panel(state_);
            }
        } else if (recording_started_) {
            // Not held: a recording of ours that still runs ends here.
            recording_started_ = false;
            if (is_recording(recorder)) {
                auto samples = take_recording(recorder);
                if (samples && samples->size() >= MIN_PUSH_TO_TALK_SAMPLES) {
                    cue("Pop");
                    send(std::move(*samples));
                }
            }
        }

        if (microphone_opened_)
            close_idle_microphone();
    }

    // Makes a sleeping poll return at once. Any thread.
    void end_waits()
    {
        std::lock_guard lock(keys_mutex_);
        if (keys_)
            keys_->end_waits();
    }

    // The pause before the next poll: on the keyboard, which ends it early when a key event
    // arrives; without one, a plain sleep. False when the loop is to stop.
    bool pause(std::stop_token stop)
    {
        if (keys_) {
            keys_->wait(HOTKEY_POLL_INTERVAL);
            return !stop.stop_requested();
        }
        std::unique_lock lock(sleep_mutex_);
        (void)sleeper_.wait_for(lock, stop, HOTKEY_POLL_INTERVAL, [] { return false; });
        return !stop.stop_requested();
    }

private:
    bool engine_ready()
    {
        std::lock_guard lock(state_.engine_status_mutex);
        return state_.engine_status.ready;
    }

    bool no_meeting()
    {
        std::lock_guard lock(state_.meeting_state_mutex);
        return state_.meeting_state == MeetingState::Aus;
    }

    void close_idle_microphone()
    {
        Recorder& recorder = state_.dictation_recorder;
        bool idle_too_long = false;
        {
            std::lock_guard lock(recorder.capture->mutex);
            const CaptureState& capture = recorder.capture->state;
            // Closed, by us or because it failed: nothing to watch until the next start.
            if (!capture.stream_open) {
                microphone_opened_ = false;
                return;
            }
            idle_too_long = !capture.recording && options_.now() - capture.stop_instant > MICROPHONE_IDLE_CLOSE;
        }
        if (!idle_too_long)
            return;
        stop_microphone_thread(recorder);
        microphone_opened_ = false;
    }

    void send(std::vector<float> samples)
    {
        if (state_.job_sender)
            state_.job_sender->send(DictationJob{std::move(samples)});
    }

    void cue(std::string_view name)
    {
        if (options_.play_cue)
            options_.play_cue(name);
        else
            play_cue(name);
    }

    // The keyboard reader, opened on first use and looked for again while there is none.
    platform::KeyState* keyboard()
    {
        if (keys_)
            return keys_.get();
        const auto now = Clock::now();
        if (last_attempt_ && now - *last_attempt_ < KEYBOARD_RETRY_INTERVAL)
            return nullptr;
        last_attempt_ = now;
        auto opened = platform::open_key_state(options_.key_reader);
        if (!opened) {
            if (!reported_failure_)
                log_line("Tastatur nicht lesbar: " + opened.error());
            reported_failure_ = true;
            return nullptr;
        }
        std::lock_guard lock(keys_mutex_);
        keys_ = std::move(*opened);
        return keys_.get();
    }

    AppState& state_;
    const HotkeyPollOptions& options_;
    // Set once by the poll thread; the mutex lets a stop request reach the reader's wait.
    std::mutex keys_mutex_;
    std::unique_ptr<platform::KeyState> keys_;  // written under keys_mutex_, read by the poll thread
    std::optional<Clock::time_point> last_attempt_;
    bool reported_failure_ = false;
    // Only this loop starts dictation recordings and so opens the dictation microphone; while
    // neither of its own may be running, a poll leaves the recorder alone.
    bool recording_started_ = false;
    bool microphone_opened_ = false;
    std::mutex sleep_mutex_;
    std::condition_variable_any sleeper_;  // the pause while there is no keyboard
};

}  // namespace

PushToTalkKey find_push_to_talk_key(std::string_view key_id)
{
    for (const PushToTalkKey& key : PUSH_TO_TALK_KEYS)
        if (key.key_id == key_id)
            return key;
    return PUSH_TO_TALK_KEYS.front();
}

void set_push_to_talk_key(AppState& state, std::string_view key_id)
{
    bool known = false;
    for (const PushToTalkKey& key : PUSH_TO_TALK_KEYS)
        known = known || key.key_id == key_id;
    if (!known)
        return;

    {
        std::lock_guard lock(state.settings_mutex);
        if (state.settings.taste == key_id)
            return;
        state.settings.taste = std::string(key_id);
        save_settings(state.settings);
    }
    state.key_down.exchange(false);
    {
        std::lock_guard lock(key_menu_mutex);
        if (key_menu_updater)
            key_menu_updater(key_id);
    }
    invalidate_panel(state);
}

void set_push_to_talk_key(std::string_view key_id)
{
    if (AppState* state = app_state())
        set_push_to_talk_key(*state, key_id);
}

void set_key_menu_check_updater(KeyMenuCheckUpdater updater)
{
    std::lock_guard lock(key_menu_mutex);
    key_menu_updater = std::move(updater);
}

void run_hotkey_poll(AppState& state, const HotkeyPollOptions& options, std::stop_token stop)
{
    Poller poller(state, options);
    const std::stop_callback wake_on_stop(stop, [&poller] { poller.end_waits(); });
    while (poller.pause(stop))
        poller.poll_once();
}

void hotkey_poll_thread()
{
    // Setup publishes the state before it starts this thread; waiting costs nothing otherwise.
    while (app_state() == nullptr)
        std::this_thread::sleep_for(HOTKEY_POLL_INTERVAL);
    const HotkeyPollOptions options;
    run_hotkey_poll(*app_state(), options, std::stop_token{});
    std::abort();  // unreachable: the loop only ends on a stop request, and nobody can make one
}

}  // namespace qw
