#include "platform/sound_output.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/sound/miniaudio_context.h"
#include "platform/linux/sound/pulse_connection.h"
#include "platform/thread_name.h"

namespace qw::platform {

namespace {

using namespace std::chrono_literals;

// Silence played after the end so the last samples leave the output buffers before the
// device is stopped.
constexpr auto TAIL = 150ms;
// A sound whose device stops pulling data is given up after its length plus this much.
constexpr auto STALL_MARGIN = 2s;

struct Playback {
    ma_decoder decoder {};
    std::atomic<bool> finished {false};
    ma_uint64 tail_frames_left = 0;  // touched only by the device's callback
};

void on_data(ma_device* device, void* output, const void*, ma_uint32 frame_count)
{
    auto* playback = static_cast<Playback*>(device->pUserData);
    ma_uint64 read = 0;
    if (!playback->finished.load(std::memory_order_relaxed))
        ma_decoder_read_pcm_frames(&playback->decoder, output, frame_count, &read);
    // miniaudio hands over a silenced buffer, so what was not read stays silent.
    if (read < frame_count) {
        ma_uint64 silent = frame_count - read;
        playback->tail_frames_left -= std::min(playback->tail_frames_left, silent);
        if (playback->tail_frames_left == 0)
            playback->finished.store(true, std::memory_order_release);
    }
}

// One sound at a time on a worker thread of its own: opening a device talks to the sound
// server and may take a while, which the caller must not feel.
class Player {
public:
    void request(std::span<const std::uint8_t> image)
    {
        {
            std::lock_guard lock(mutex_);
            pending_ = image;
            if (!started_) {
                try {
                    std::thread([this] { run(); }).detach();
                    started_ = true;
                } catch (...) {
                    pending_.reset();  // no thread, no sound
                    return;
                }
            }
        }
        wake_.notify_one();
    }

private:
    void run()
    {
        name_this_thread(CUE_PLAYER_THREAD_NAME);
        for (;;) {
            std::span<const std::uint8_t> image;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return pending_.has_value(); });
                image = *pending_;
                pending_.reset();
            }
            play(image);
        }
    }

    // Waits a little for a new request, which ends the wait at once; true when there is one.
    bool new_request_within(std::chrono::milliseconds pause)
    {
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, pause, [&] { return pending_.has_value(); });
    }

    void play(std::span<const std::uint8_t> image)
    {
        Playback playback;
        if (ma_decoder_init_memory(image.data(), image.size(), nullptr, &playback.decoder) != MA_SUCCESS)
            return;
        ma_uint64 length_frames = 0;
        ma_decoder_get_length_in_pcm_frames(&playback.decoder, &length_frames);
        ma_uint32 rate = playback.decoder.outputSampleRate;
        playback.tail_frames_left = rate * TAIL.count() / 1000;

        ma_device_config config = ma_device_config_init(ma_device_type_playback);
        config.playback.format = playback.decoder.outputFormat;
        config.playback.channels = playback.decoder.outputChannels;
        config.sampleRate = rate;
        config.dataCallback = on_data;
        config.pUserData = &playback;

        auto context = new_miniaudio_context(PulseConnection::open() ? PulseAudio::Try : PulseAudio::Skip);
        ma_device device;
        if (!context || init_named_device(**context, config, device, CUE_OUTPUT_THREAD_NAME) != MA_SUCCESS) {
            ma_decoder_uninit(&playback.decoder);
            return;
        }
        if (ma_device_start(&device) == MA_SUCCESS) {
            auto length = std::chrono::milliseconds(rate ? length_frames * 1000 / rate : 0);
            auto deadline = std::chrono::steady_clock::now() + length + TAIL + STALL_MARGIN;
            // The end of the sound is polled (the device's callback must not wait for a lock);
            // a new sound ends the wait at once.
            while (!playback.finished.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
                if (new_request_within(5ms))
                    break;
            ma_device_stop(&device);  // never from the callback itself
        }
        ma_device_uninit(&device);
        ma_decoder_uninit(&playback.decoder);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<std::span<const std::uint8_t>> pending_;  // guarded by mutex_
    bool started_ = false;                                  // guarded by mutex_
};

Player& player()
{
    // Lives until the process ends; its thread may still be playing at exit.
    static Player* instance = new Player;
    return *instance;
}

}  // namespace

void play_wav_async(std::span<const std::uint8_t> image)
{
    player().request(image);
}

}  // namespace qw::platform
