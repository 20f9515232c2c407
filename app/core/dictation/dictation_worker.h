// The dictation worker: the one consumer of the job channel. Every finished push-to-talk
// recording becomes text at the caret (or on the clipboard), an entry in the history and one
// log line; every stopped meeting becomes a WAV and a transcript file. Jobs are handled one
// at a time in arrival order, on the dictation worker thread only.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "core/dictation/recording_job.h"
#include "core/dictation/worker_services.h"

namespace qw {

inline constexpr std::size_t MIN_DICTATION_SAMPLES = 6'400;  // 0.4 s; shorter ones are dropped silently
inline constexpr float LEVEL_FACTOR = 12.0f;
inline constexpr float SILENCE_THRESHOLD = 0.015f;
inline constexpr std::size_t HALLUCINATION_SLACK_BYTES = 25;

// Subtitle credits and closing words the speech model produces from silence or noise,
// lower case, compared in this order.
inline constexpr std::array<std::string_view, 12> HALLUCINATION_PHRASES = {
    "untertitel im auftrag des zdf",
    "untertitel der amara.org-community",
    "untertitelung des zdf",
    "untertitel: ard text im auftrag von funk",
    "vielen dank fürs zuschauen",
    "vielen dank für's zuschauen",
    "danke fürs zuschauen",
    "thanks for watching",
    "thank you for watching",
    "copyright wdr",
    "swr 2021",
    "musik",
};

// min(1, 12 x root mean square), summed in single precision in sample order; 0 for no samples.
[[nodiscard]] float recording_level(std::span<const float> samples);

// The transcript with every non-alphanumeric character trimmed from both ends, then in full
// Unicode lower case. Only used to recognise hallucinations.
[[nodiscard]] std::string hallucination_key(std::string_view transcript);

// True when the transcript holds no letter or digit, or matches a hallucination phrase
// (equal, or starting with it and less than 25 bytes longer).
[[nodiscard]] bool is_no_text(std::string_view transcript);

// Processes one job completely (dictation steps or the meeting branch).
void process_job(AppState& state, RecordingJob job, const WorkerServices& services);

// Blocks on the channel and processes job after job; returns once the channel is closed and empty.
void run_dictation_worker(JobChannel& jobs, AppState& state, const WorkerServices& services);
// The same with the published AppState and the real services.
void run_dictation_worker(JobChannel& jobs);

// Thread body of dictation_worker_thread: names the thread and runs the worker.
void dictation_worker_thread(std::shared_ptr<JobChannel> jobs);

}  // namespace qw
