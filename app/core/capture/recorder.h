// A Recorder turns the default microphone into f32 mono samples at 16 kHz. The first start opens
// an input stream on a microphone thread of its own (waiting at most 5 s); the stream then stays
// open between recordings until the owner calls stop_microphone_thread.
//
// Threads: the recorder operations may be called from any thread (push-to-talk, meeting toggle,
// status ticker, panel); each takes the capture lock or the stop-sender lock briefly, never both.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/capture/capture_callbacks.h"
#include "core/capture/capture_state.h"
#include "platform/audio_capture.h"

namespace qw {

inline constexpr std::chrono::seconds MICROPHONE_OPEN_TIMEOUT{5};

// The microphone thread's stop channel: it wakes on a stop message and when no sender is left.
struct MicrophoneStopChannel {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop_requested = false;  // guarded by mutex
    int senders = 0;              // guarded by mutex
};

// The one sending end of a stop channel. Dropping it (the last sender) also wakes the thread.
class MicrophoneStopSender {
public:
    MicrophoneStopSender(std::shared_ptr<MicrophoneStopChannel> channel, std::uint64_t stream_id);
    ~MicrophoneStopSender();
    MicrophoneStopSender(const MicrophoneStopSender&) = delete;
    MicrophoneStopSender& operator=(const MicrophoneStopSender&) = delete;

    void send();
    // The stream of the microphone thread this sender stops.
    std::uint64_t stream_id() const { return stream_id_; }

private:
    std::shared_ptr<MicrophoneStopChannel> channel_;
    std::uint64_t stream_id_;
};

// A fresh recorder: no samples, both instants now, level 0, no stream, no thread.
// (The recorders inside AppState start out the same way.)
[[nodiscard]] std::unique_ptr<Recorder> new_recorder();

// Starts a recording; true when one runs afterwards. Opens the stream first when none is open
// (blocks up to 5 s). A failure has been logged already.
[[nodiscard]] bool start_recording(Recorder& recorder);

// Ends the running recording and hands out its samples (nothing when they are empty or no
// recording ran). The stream stays open.
[[nodiscard]] std::optional<std::vector<float>> take_recording(Recorder& recorder);

[[nodiscard]] bool is_recording(Recorder& recorder);
[[nodiscard]] std::chrono::steady_clock::time_point recording_start_instant(Recorder& recorder);

// How far the microphone's sound has come for the running recording: when its first samples
// arrived (none yet: nullopt), and when the stream that delivers them was opened.
struct SoundArrival {
    std::optional<std::chrono::steady_clock::time_point> first_samples;
    std::chrono::steady_clock::time_point stream_opened;
};
[[nodiscard]] SoundArrival sound_arrival(Recorder& recorder);

// How the last start that got no answer from the microphone waited (nullopt when every start
// got one), as the recorder's own clock saw it.
[[nodiscard]] std::optional<UnansweredOpen> last_unanswered_open(Recorder& recorder);

// Asks the microphone thread that holds the open stream to close it; does not wait for it. The
// stream no longer counts as open from here on, so a start that follows at once opens a new one.
void stop_microphone_thread(Recorder& recorder);

// Opens and starts an input stream on the default device, feeding `capture` as stream
// `stream_id`. Runs on the microphone thread. `failed` is set when the stream reports an error.
[[nodiscard]] std::expected<std::unique_ptr<platform::InputStream>, std::string>
open_microphone_stream(std::shared_ptr<SharedCapture> capture, std::uint64_t stream_id,
                       std::shared_ptr<std::atomic<bool>> failed);

// The data callback for a sample format, or "Format <name> nicht unterstützt".
[[nodiscard]] std::expected<platform::InputDataCallback, std::string>
data_callback_for(platform::SampleFormat format, std::shared_ptr<CaptureCallbackState> state);

}  // namespace qw
