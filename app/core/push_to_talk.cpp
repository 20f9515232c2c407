/*
 * Samples the push-to-talk key on every poll and turns holding it into dictation recordings.
 * run_hotkey_poll drives one Poller, whose poll_once reads the configured key, publishes key_down,
 * starts the dictation recorder while the key is held, and on release sends a long enough
 * recording to the job sender. Another key pressed together with it, an engine that is not ready,
 * or a running meeting keeps it from recording. suppress_until_release blocks recording until the
 * key goes up. The chosen key lives in the settings, and set_push_to_talk_key changes, saves and
 * announces it.
 */
#include "core/push_to_talk.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/recorder.h"
#include "core/settings.h"
#include "core/sound_cues.h"
#include "platform/key_state.h"

namespace qw {

namespace {

using Clock = std::chrono::steady_clock;

// How often a missing keyboard (no display yet) is looked for again.
constexpr std::chrono::seconds KEYBOARD_RETRY_INTERVAL{2};

// The updater is both replaced and called under this lock, so it cannot be swapped out while it
// runs.
std::mutex key_menu_mutex;
KeyMenuCheckUpdater key_menu_updater;  // guarded by key_menu_mutex

// Keeps the keyboard reader and its retry state between polls. Every other value it needs is read
// fresh from the shared state on each poll.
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

        std::string taste;
        {
            std::lock_guard lock(state_.settings_mutex);
            taste = state_.settings.taste;
        }
        // An unknown key id in the settings falls back to the first entry of PUSH_TO_TALK_KEYS.
        const auto virtual_key = static_cast<std::uint32_t>(find_push_to_talk_key(taste).virtual_key);

        platform::KeyState* keys = keyboard();
        // A keyboard that is missing or cannot be refreshed counts as a released key, so a running
        // recording ends on this poll.
        const bool keyboard_read = keys != nullptr && keys->refresh();
        const bool down = keyboard_read && keys->is_down(virtual_key);
        state_.key_down.exchange(down);

        if (down) {
            if (keys->other_key_down(virtual_key, CHORD_EXEMPT_KEYS)) {
                // exchange returns the old flag, so a recording is discarded only on the poll that
                // first sees the chord, not on every later poll.
                const bool was_suppressed = state_.suppress_until_release.exchange(true);
                if (!was_suppressed && is_recording(recorder)) {
                    (void)take_recording(recorder);
                    log_line("Aufnahme verworfen (Tastenkürzel).");
                }
            }
        } else {
            // Clearing the flag only on release means the key must go up before a new recording
            // can start.
            state_.suppress_until_release.exchange(false);
        }

        bool engine_ready = false;
        {
            std::lock_guard lock(state_.engine_status_mutex);
            engine_ready = state_.engine_status.ready;
        }
        bool no_meeting = false;
        {
            std::lock_guard lock(state_.meeting_state_mutex);
            no_meeting = state_.meeting_state == MeetingState::Aus;
        }
        // A running meeting or an unready engine makes held false, so a recording in progress is
        // finished by the release branch below.
        const bool held = down && engine_ready && no_meeting && !state_.suppress_until_release.load();

        if (held) {
            if (is_recording(recorder)) {
                const auto elapsed = options_.now() - recording_start_instant(recorder);
                // The seconds are truncated, and the test is strictly greater. With a limit of N,
                // the recording is cut at N+1 whole seconds.
                if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() > MAX_RECORDING_SECONDS) {
                    // The limit: send what there is, without cue or length test, and wait for a release.
                    state_.suppress_until_release.exchange(true);
                    if (auto samples = take_recording(recorder))
                        send(std::move(*samples));
                }
            } else if (start_recording(recorder)) {
                cue("Tink");
                state_.microphone_error.exchange(false);
            } else {
                // Setting suppression stops a failed microphone start from being retried on every
                // poll. It is retried only after the key is released and pressed again.
                state_.suppress_until_release.exchange(true);
                state_.microphone_error.exchange(true);
                invalidate_panel(state_);
            }
        } else if (is_recording(recorder)) {
            auto samples = take_recording(recorder);
            // Recordings shorter than MIN_PUSH_TO_TALK_SAMPLES are dropped silently, with no cue
            // and no job.
            if (samples && samples->size() >= MIN_PUSH_TO_TALK_SAMPLES) {
                cue("Pop");
                send(std::move(*samples));
            }
        }

        close_idle_microphone();
    }

private:
    // Stops the microphone thread once the stream has stayed open and unused for longer than
    // MICROPHONE_IDLE_CLOSE since the last stop.
    void close_idle_microphone()
    {
        Recorder& recorder = state_.dictation_recorder;
        bool idle_too_long = false;
        {
            std::lock_guard lock(recorder.capture->mutex);
            const CaptureState& capture = recorder.capture->state;
            idle_too_long = !capture.recording && capture.stream_open
                && options_.now() - capture.stop_instant > MICROPHONE_IDLE_CLOSE;
        }
        // The stop is called after the capture lock has been released.
        if (idle_too_long)
            stop_microphone_thread(recorder);
    }

    // Without a job sender the samples are dropped.
    void send(std::vector<float> samples)
    {
        if (state_.job_sender)
            state_.job_sender->send(DictationJob{std::move(samples)});
    }

    // A cue player set in the options takes precedence over the global play_cue.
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
        // Opening is tried at most once per KEYBOARD_RETRY_INTERVAL. Polls in between get no
        // keyboard, and that counts as a released key.
        if (last_attempt_ && now - *last_attempt_ < KEYBOARD_RETRY_INTERVAL)
            return nullptr;
        last_attempt_ = now;
        auto opened = platform::open_key_state(options_.key_reader);
        if (!opened) {
            // Only the first failure is logged, so retries every two seconds do not flood the log.
            if (!reported_failure_)
                log_line("Tastatur nicht lesbar: " + opened.error());
            reported_failure_ = true;
            return nullptr;
        }
        keys_ = std::move(*opened);
        return keys_.get();
    }

    AppState& state_;
    // This is a reference, so the options must outlive the Poller. run_hotkey_poll keeps both
    // alive for as long as it loops.
    const HotkeyPollOptions& options_;
    std::unique_ptr<platform::KeyState> keys_;
    std::optional<Clock::time_point> last_attempt_;
    bool reported_failure_ = false;
};

}  // namespace

// Returns the entry whose id matches. Any other id, including an empty one, gives the first entry.
PushToTalkKey find_push_to_talk_key(std::string_view key_id)
{
    for (const PushToTalkKey& key : PUSH_TO_TALK_KEYS)
        if (key.key_id == key_id)
            return key;
    return PUSH_TO_TALK_KEYS.front();
}

// Unknown ids and the key already set are ignored. A new key is saved while the settings lock is
// held.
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
    // The old key's pressed state no longer applies to the new key.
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

// Every poll comes one full interval after the previous one, and the first comes after one
// interval too.
void run_hotkey_poll(AppState& state, const HotkeyPollOptions& options, std::stop_token stop)
{
    Poller poller(state, options);
    std::mutex sleep_mutex;
    std::condition_variable_any sleeper;
    for (;;) {
        {
            std::unique_lock lock(sleep_mutex);
            (void)sleeper.wait_for(lock, stop, HOTKEY_POLL_INTERVAL, [] { return false; });
            if (stop.stop_requested())
                return;
        }
        poller.poll_once();
    }
}

void hotkey_poll_thread()
{
    // Setup publishes the state before it starts this thread; waiting costs nothing otherwise.
    while (app_state() == nullptr)
        std::this_thread::sleep_for(HOTKEY_POLL_INTERVAL);
    // Default options: the current time source and the global cue player.
    const HotkeyPollOptions options;
    // A default-constructed stop_token has no stop source, so this call never returns.
    run_hotkey_poll(*app_state(), options, std::stop_token{});
    std::abort();  // unreachable: the loop only ends on a stop request, and nobody can make one
}

}  // namespace qw
