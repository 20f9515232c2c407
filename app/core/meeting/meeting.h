// Meeting recording: the panel's start/stop toggle, the output folder, and the worker's
// meeting branch that writes "Meeting <start>.wav" and "Meeting <start>.txt" and opens the text.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "core/dictation/recording_job.h"
#include "core/dictation/worker_services.h"
#include "core/product.h"

namespace qw {

inline constexpr std::size_t MIN_MEETING_SAMPLES = 32'000;  // 2 s
inline constexpr std::string_view NO_TEXT_PLACEHOLDER = "[Kein Text erkannt]";

// Starts the meeting recorder when no meeting runs (engine ready, no dictation recording), or
// stops it and hands a long enough recording to the worker. Called on a page-message thread.
void toggle_meeting();

// The documents folder + "Quenlo Whisper": the desktop's documents folder, else $HOME/Documents,
// else the relative "Documents". Only computes the path; writers create it.
[[nodiscard]] std::filesystem::path meeting_folder();

// "Meeting %Y-%m-%d %H-%M-%S" of the start time in local time.
[[nodiscard]] std::string meeting_base_name(std::chrono::system_clock::time_point start_time);

// The transcript file's bytes: UTF-8 with byte-order mark, CR LF line ends, header with date
// and duration, the transcript, and the closing credit line.
[[nodiscard]] std::string meeting_text_file(std::string_view transcript, std::size_t sample_count,
                                            std::chrono::system_clock::time_point start_time);

// The worker's meeting branch: write the audio, transcribe, clean up, write the text file, open
// it, log, and set the meeting state back to "aus". The audio is written whatever else fails.
void process_meeting_job(AppState& state, MeetingJob job, const WorkerServices& services);

// The application ends: the audio of a meeting that is recording or waiting for its transcript
// is written as its WAV file now, without a transcript, and the worker begins no further file
// of it. Waits while the worker writes one of the meeting's files, never for a transcription.
// Any thread; calling it again does nothing more.
void save_meeting_before_exit();

}  // namespace qw
