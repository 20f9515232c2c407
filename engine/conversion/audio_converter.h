// Runs the outside converter (ffmpeg, found on the search path) on an upload written to a file,
// turning it into a 16 kHz 16-bit PCM WAV file of one or two channels, within bounds: an upload
// that would keep the converter busy or waiting for minutes, or that it would turn into more
// audio than the engine reads, stops the converter. It reads the upload as the one container
// named by the caller, through no protocol but the local file, so the upload cannot make it open
// anything else. The converter's own messages go to standard output. Called under the inference
// lock; no shared state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "audio/audio_reading.h"

// What the converter may write: k_max_audio_frames of 16-bit samples per channel, and room for the
// WAV header's chunks. More audio than the engine reads is refused before it is decoded.
inline constexpr uint64_t k_converted_header_bytes = 4096;
inline constexpr uint64_t max_converted_bytes(unsigned channels) {
    return k_max_audio_frames * 2 * channels + k_converted_header_bytes;
}

// The processor time the converter may use grows with what it reads and what it writes: a base for
// starting up (it takes 0.1 to 0.3 s), 20 ms per KiB of upload (decoding Opus at 6 kbit/s, the
// costliest per byte of the common codecs, took 3.6 ms per KiB) and 20 ms per MiB written so far
// (resampling 1 Hz to 16 kHz, the costliest per byte written, took 17 ms per MiB). Counted in
// processor time, so a loaded machine does not stop an honest conversion. A converter that works
// without making progress, on a bomb made for it, is stopped after the base: it cannot hold the
// inference lock for minutes.
inline constexpr std::chrono::milliseconds k_converter_base_time{10'000};
inline constexpr std::chrono::milliseconds k_converter_time_per_input_kib{20};
inline constexpr std::chrono::milliseconds k_converter_time_per_output_mib{20};

// The time on the clock the converter may take is its processor-time bound three times over: it
// may wait for the processor on a loaded machine (a third of a core still finishes every honest
// conversion, whose processor time stays far below its bound), but a converter that waits for
// something else holds the inference lock for half a minute at most on a small upload.
inline constexpr int k_converter_wall_time_factor = 3;

// The processor time the converter may use so far, having read `upload_bytes` and written
// `written_bytes`.
[[nodiscard]] std::chrono::milliseconds converter_time_bound(uint64_t upload_bytes, uint64_t written_bytes);

enum class ConversionError {
    Failed,   // the converter failed, could not start, or used up its time
    TooLong,  // it wrote more than max_converted_bytes
};

// Converts the file `input`, read as the container `demuxer` (the converter's name for it, see
// upload_container.h), into the file `output` (replaced if it exists) with `channels` channels (1
// or 2). Both are names in the engine's private folder, open as `folder`: the converter reaches
// them through that descriptor, so nobody who can change names in the temporary folder can change
// what it reads or writes. On failure one message on standard error says why; a stop by a time
// bound says which bound and the processor time the converter had used. `output` may then exist
// and is the caller's to remove.
[[nodiscard]] std::expected<void, ConversionError> convert_audio(int folder, const std::string& input,
                                                                 const std::string& output, std::string_view demuxer,
                                                                 unsigned channels, size_t upload_bytes);
