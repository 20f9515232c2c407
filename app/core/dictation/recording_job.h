// Finished recordings on their way to the one dictation worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace qw {

struct DictationJob {
    std::vector<float> samples;  // mono, 16 kHz, -1..1
};

// A stopped meeting on its way to its two files. The worker's job and the application's exit
// share it: whichever comes first writes the WAV file, so quitting while the meeting waits for
// its transcript keeps the audio without waiting for the transcript.
struct MeetingRecording {
    MeetingRecording(std::vector<float> samples, std::chrono::system_clock::time_point start_time)
        : samples(std::move(samples)), start_time(start_time)
    {
    }

    const std::vector<float> samples;
    const std::chrono::system_clock::time_point start_time;  // formatted in local time when written

    // Held while one of the meeting's files is written, so the worker and the exit never write
    // at once and the exit never leaves a half-written file behind.
    std::mutex files_mutex;
    bool wav_done = false;  // guarded by files_mutex: the WAV file was written (or its failure logged)
    bool ending = false;    // guarded by files_mutex: the application ends, no further file is begun
};

struct MeetingJob {
    MeetingJob(std::vector<float> samples, std::chrono::system_clock::time_point start_time)
        : recording(std::make_shared<MeetingRecording>(std::move(samples), start_time))
    {
    }
    explicit MeetingJob(std::shared_ptr<MeetingRecording> recording) : recording(std::move(recording)) {}

    std::shared_ptr<MeetingRecording> recording;  // never null
};

using RecordingJob = std::variant<DictationJob, MeetingJob>;

// Unbounded first-in-first-out channel with any number of senders and one receiver.
// send never blocks; receive blocks until a job arrives or the channel is closed.
class JobChannel {
public:
    void send(RecordingJob job)
    {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

    // nullopt once the channel is closed and empty.
    std::optional<RecordingJob> receive()
    {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !jobs_.empty() || closed_; });
        if (jobs_.empty())
            return std::nullopt;
        RecordingJob job = std::move(jobs_.front());
        jobs_.pop_front();
        return job;
    }

    void close()
    {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<RecordingJob> jobs_;  // guarded by mutex_
    bool closed_ = false;            // guarded by mutex_
};

}  // namespace qw
