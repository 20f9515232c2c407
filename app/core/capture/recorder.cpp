/*
 * Opens each microphone stream on its own detached thread and provides the recording calls on a
 * Recorder. start_recording launches microphone_thread and waits for its open result on a
 * ReplyChannel. On success it keeps a MicrophoneStopSender in the Recorder. The thread publishes
 * its stream in the shared capture state and blocks until a stop is sent or every sender is gone;
 * then it resets the stream and decrements held_streams. Stream ids from a global counter let each
 * step ignore a stream that is no longer current, and every CaptureState read or write happens
 * under its lock.
 */
#include "core/capture/recorder.h"

#include <atomic>
#include <thread>
#include <utility>

#include "core/data/log.h"
#include "core/thread_names.h"
#include "platform/thread_name.h"

namespace qw {

namespace {

using Clock = std::chrono::steady_clock;

// Numbers every stream ever opened, so a closing stream can tell whether it is still current.
std::atomic<std::uint64_t> next_stream_id{1};

// The one-message reply channel from a microphone thread to its opener.
struct ReplyChannel {
    std::mutex mutex;
    std::condition_variable changed;
    // Empty until the thread answers; then it holds either success or the open error's text.
    std::optional<std::expected<void, std::string>> reply;  // guarded by mutex
    // Cleared by ReplySender's destructor, so the opener also wakes when the thread returns
    // without replying.
    bool sender_alive = true;                               // guarded by mutex
};

// The microphone thread's end of the reply channel; dropping it tells a waiting opener that no
// reply will come.
class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<ReplyChannel> channel) : channel_(std::move(channel)) { }
    ~ReplySender()
    {
        {
            std::lock_guard lock(channel_->mutex);
            channel_->sender_alive = false;
        }
        channel_->changed.notify_all();
    }
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;

    void send(std::expected<void, std::string> message)
    {
        {
            std::lock_guard lock(channel_->mutex);
            channel_->reply = std::move(message);
        }
        channel_->changed.notify_all();
    }

private:
    std::shared_ptr<ReplyChannel> channel_;
};

void microphone_thread(std::shared_ptr<ReplyChannel> reply_channel, std::shared_ptr<MicrophoneStopChannel> stop,
                       std::shared_ptr<SharedCapture> capture, std::uint64_t stream_id)
{
    platform::name_this_thread(MICROPHONE_THREAD_NAME);
    ReplySender reply(std::move(reply_channel));
    // Shared with the error callback. It catches an error that arrives before the stream is
    // published below, which the id check in on_stream_error would miss.
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto stream = open_microphone_stream(capture, stream_id, failed);
    if (!stream) {
        reply.send(std::unexpected(stream.error()));
        return;
    }

    {
        // A count of zero means start_recording timed out and dropped its sender, so returning
        // here destroys the newly opened stream.
        std::lock_guard lock(stop->mutex);
        // The opener gave up waiting: a late stream must not stay open.
        if (stop->senders == 0)
            return;
    }
    {
        std::lock_guard lock(capture->mutex);
        capture->state.stream_open = true;
        capture->state.stream_id = stream_id;
        capture->state.stream_opened_instant = Clock::now();
        // This stream is counted until its close below; stop_headless_app waits for this count to
        // reach 0.
        ++capture->state.held_streams;
        // An error reported before the stream was published here found another stream_id.
        if (failed->load())
            capture->state.stream_open = false;
    }
    // The reply comes only after publishing, so by the time start_recording returns true, the
    // capture state already carries this stream's id.
    reply.send({});

    {
        std::unique_lock lock(stop->mutex);
        // Woken by send() or by the last sender's destructor, so dropping every
        // MicrophoneStopSender also ends the thread.
        stop->changed.wait(lock, [&] { return stop->stop_requested || stop->senders == 0; });
    }
    stream->reset();  // stops capture, then closes; no callback runs afterwards
    std::lock_guard lock(capture->mutex);
    --capture->state.held_streams;
    // held_streams always drops, but stream_open is cleared only if no newer stream has taken
    // over.
    if (capture->state.stream_id == stream_id)
        capture->state.stream_open = false;
}

}  // namespace

// The count rises under the channel lock before the sender can be shared, which is what the
// thread's senders check relies on.
MicrophoneStopSender::MicrophoneStopSender(std::shared_ptr<MicrophoneStopChannel> channel, std::uint64_t stream_id)
    : channel_(std::move(channel))
    , stream_id_(stream_id)
{
    std::lock_guard lock(channel_->mutex);
    ++channel_->senders;
}

// Notified after unlocking; when the last sender goes, the waiting thread sees senders == 0 and
// closes its stream.
MicrophoneStopSender::~MicrophoneStopSender()
{
    {
        std::lock_guard lock(channel_->mutex);
        --channel_->senders;
    }
    channel_->changed.notify_all();
}

void MicrophoneStopSender::send()
{
    {
        std::lock_guard lock(channel_->mutex);
        channel_->stop_requested = true;
    }
    channel_->changed.notify_all();
}

std::unique_ptr<Recorder> new_recorder()
{
    return std::make_unique<Recorder>();
}

// If a recording already runs, this returns true without touching it. Otherwise it reuses the open
// stream or opens a new one, then resets samples, level and first-samples instant before setting
// recording.
bool start_recording(Recorder& recorder)
{
    bool stream_open = false;
    {
        std::lock_guard lock(recorder.capture->mutex);
        if (recorder.capture->state.recording)
            return true;  // the samples collected so far stay
        stream_open = recorder.capture->state.stream_open;
    }

    if (!stream_open) {
        // Ends a thread whose stream has failed and that still holds it.
        stop_microphone_thread(recorder);

        auto reply = std::make_shared<ReplyChannel>();
        auto stop = std::make_shared<MicrophoneStopChannel>();
        // fetch_add returns the old value, so ids start at 1 and never repeat. The CaptureState
        // default of 0 therefore never matches an opened stream.
        const std::uint64_t stream_id = next_stream_id.fetch_add(1);
        // The sender exists before the thread starts, so the thread sees zero senders only after
        // this function has dropped it.
        auto stop_sender = std::make_shared<MicrophoneStopSender>(stop, stream_id);
        std::thread(microphone_thread, reply, stop, recorder.capture, stream_id).detach();

        std::optional<std::expected<void, std::string>> answer;
        const auto waited_from = Clock::now();
        const auto deadline = waited_from + MICROPHONE_OPEN_TIMEOUT;
        {
            std::unique_lock lock(reply->mutex);
            // Waits until a reply arrives, the sender is gone, or the deadline passes; the
            // predicate also absorbs spurious wakeups.
            reply->changed.wait_until(lock, deadline, [&] { return reply->reply.has_value() || !reply->sender_alive; });
            answer = std::move(reply->reply);
        }
        // No reply by the time the wait ended: the attempt's times are kept for
        // last_unanswered_open.
        if (!answer) {
            const auto gave_up = Clock::now();
            {
                std::lock_guard lock(recorder.capture->mutex);
                recorder.capture->state.unanswered_open = UnansweredOpen{waited_from, deadline, gave_up};
            }
            log_line("Mikrofon öffnen: keine Antwort");
            return false;  // dropping stop_sender closes a stream that still opens later
        }
        if (!*answer) {
            log_line("Mikrofon öffnen fehlgeschlagen (" + answer->error() + ")");
            return false;
        }
        // The sender is stored only after a successful open, so stop_sender names a thread that
        // reported an open stream.
        std::lock_guard lock(recorder.stop_sender_mutex);
        recorder.stop_sender = std::move(stop_sender);
    }

    std::lock_guard lock(recorder.capture->mutex);
    CaptureState& state = recorder.capture->state;
    state.samples.clear();
    state.level = 0.0f;
    state.start_instant = Clock::now();
    state.first_samples_instant.reset();
    state.recording = true;
    return true;
}

std::optional<std::vector<float>> take_recording(Recorder& recorder)
{
    std::lock_guard lock(recorder.capture->mutex);
    CaptureState& state = recorder.capture->state;
    if (!state.recording)
        return std::nullopt;
    state.recording = false;
    state.level = 0.0f;
    state.stop_instant = Clock::now();
    // Hands out the collected buffer and leaves samples empty for the next recording.
    std::vector<float> samples = std::exchange(state.samples, {});
    // A recording that got no samples is stopped too, but it reports nullopt, just like one that
    // was not running.
    if (samples.empty())
        return std::nullopt;
    return samples;
}

bool is_recording(Recorder& recorder)
{
    std::lock_guard lock(recorder.capture->mutex);
    return recorder.capture->state.recording;
}

std::chrono::steady_clock::time_point recording_start_instant(Recorder& recorder)
{
    std::lock_guard lock(recorder.capture->mutex);
    return recorder.capture->state.start_instant;
}

std::optional<UnansweredOpen> last_unanswered_open(Recorder& recorder)
{
    std::lock_guard lock(recorder.capture->mutex);
    return recorder.capture->state.unanswered_open;
}

SoundArrival sound_arrival(Recorder& recorder)
{
    std::lock_guard lock(recorder.capture->mutex);
    const CaptureState& state = recorder.capture->state;
    return {state.first_samples_instant, state.stream_opened_instant};
}

void stop_microphone_thread(Recorder& recorder)
{
    std::shared_ptr<MicrophoneStopSender> sender;
    {
        std::lock_guard lock(recorder.stop_sender_mutex);
        sender = std::exchange(recorder.stop_sender, nullptr);
    }
    if (!sender)
        return;
    // The stop is sent before stream_open is cleared; the thread can only close its stream after
    // this point.
    sender->send();
    // The thread closes its stream only after this returns; a start in between must not take
    // the closing stream for an open one and record nothing.
    std::lock_guard lock(recorder.capture->mutex);
    // Compared by id, so the flag of a newer stream stays set.
    if (recorder.capture->state.stream_id == sender->stream_id())
        recorder.capture->state.stream_open = false;
}

std::expected<platform::InputDataCallback, std::string>
data_callback_for(platform::SampleFormat format, std::shared_ptr<CaptureCallbackState> state)
{
    using platform::SampleFormat;
    const std::size_t channels = state->channel_count;
    switch (format) {
    case SampleFormat::I8:
        // frames counts interleaved frames, so the span covers frames × channels values; for
        // example, 480 stereo frames give 960 values.
        return [state, channels](const void* data, std::size_t frames) {
            capture_i8(*state, {static_cast<const std::int8_t*>(data), frames * channels});
        };
    case SampleFormat::I16:
        return [state, channels](const void* data, std::size_t frames) {
            capture_i16(*state, {static_cast<const std::int16_t*>(data), frames * channels});
        };
    case SampleFormat::I32:
        return [state, channels](const void* data, std::size_t frames) {
            capture_i32(*state, {static_cast<const std::int32_t*>(data), frames * channels});
        };
    case SampleFormat::U16:
        return [state, channels](const void* data, std::size_t frames) {
            capture_u16(*state, {static_cast<const std::uint16_t*>(data), frames * channels});
        };
    case SampleFormat::F32:
        return [state, channels](const void* data, std::size_t frames) {
            capture_f32(*state, {static_cast<const float*>(data), frames * channels});
        };
    default:
        // Any format without a converter above ends the open with this error, before any stream is
        // built.
        return std::unexpected("Format " + std::string(platform::sample_format_name(format)) + " nicht unterstützt");
    }
}

std::expected<std::unique_ptr<platform::InputStream>, std::string>
open_microphone_stream(std::shared_ptr<SharedCapture> capture, std::uint64_t stream_id,
                       std::shared_ptr<std::atomic<bool>> failed)
{
    auto device = platform::default_input_device();
    if (!device)
        return std::unexpected(std::string("Kein Mikrofon gefunden"));

    auto config = (*device)->default_config();
    if (!config)
        return std::unexpected(config.error());

    auto state = std::make_shared<CaptureCallbackState>(capture, static_cast<double>(config->sample_rate),
                                                        config->channels, stream_id);
    auto on_data = data_callback_for(config->format, state);
    if (!on_data)
        return std::unexpected(on_data.error());

    // failed is set before the shared state is touched, so microphone_thread's later check sees an
    // error that beat publication.
    auto on_error = [capture, stream_id, failed](std::string_view error) {
        failed->store(true);
        on_stream_error(*capture, stream_id, error);
    };
    auto stream = (*device)->build_stream(*config, std::move(*on_data), std::move(on_error));
    if (!stream)
        return std::unexpected(stream.error());

    if (auto started = (*stream)->start(); !started)
        return std::unexpected(started.error());  // the stream closes as it goes out of scope

    // A device without a name is logged with an empty name.
    const std::string name = (*device)->name().value_or("");
    log_line("Mikrofon offen: " + name + " · " + std::to_string(config->sample_rate) + " Hz · "
             + std::to_string(config->channels) + " Kanäle");
    return std::move(*stream);
}

}  // namespace qw
