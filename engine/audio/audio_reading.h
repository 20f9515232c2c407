// Turns audio files (bytes in memory, a path, or standard input) into 32-bit float samples at
// 16 kHz: one mono vector and, on request, the two channel vectors used for diarisation.
// The container and codec (WAV, FLAC, MP3, Ogg Vorbis) are recognised from the content.
// No shared state: callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

struct ma_decoder;

// The rate the speech library wants.
inline constexpr unsigned audio_sample_rate = 16000;

// The longest audio read. Meetings of several hours are recorded whole and sent in one request;
// a working day holds any of them. Audio decodes to 64 KB per second and channel (230 MB per
// hour of mono), so this also bounds what a few kilobytes of constant FLAC blocks or silent
// Vorbis packets can make the engine hold; the speech library's sample count (a 32-bit int)
// would end at 37 hours.
inline constexpr unsigned k_max_audio_hours = 8;
inline constexpr uint64_t k_max_audio_frames = uint64_t{k_max_audio_hours} * 3600 * audio_sample_rate;

enum class AudioReadError {
    Undecodable,  // not recognised, refused by the header check, or failed while decoding
    TooLong,      // holds more than k_max_audio_frames frames
};

// The answer's text for TooLong.
inline constexpr const char* k_audio_too_long_text = "audio is longer than 8 hours";

// Memory form. On failure returns the reason after one message on standard error; the vectors are
// then not to be used. Bytes whose header the decoder cannot take safely (see
// audio_header_check.h) fail like bytes it does not recognise. With `stereo`, `stereo_samples`
// becomes two channel vectors and `mono_samples` holds their sum; without it `stereo_samples` is
// left alone.
[[nodiscard]] std::expected<void, AudioReadError> read_audio_data(const void* data, size_t size,
                                                                  std::vector<float>& mono_samples,
                                                                  std::vector<std::vector<float>>& stereo_samples,
                                                                  bool stereo);

// Path form; the path "-" reads standard input. With WHISPER_COMMON_MINIAUDIO_SKIP set to anything
// but empty or "0" the decoder is skipped and the read fails.
[[nodiscard]] std::expected<void, AudioReadError> read_audio_data(const std::string& path,
                                                                  std::vector<float>& mono_samples,
                                                                  std::vector<std::vector<float>>& stereo_samples,
                                                                  bool stereo);

// Reads every frame of an opened decoder (configured with 1 or 2 output channels at 16 kHz f32)
// that nothing has been read from yet. The vectors get the length the decoder reports, missing
// frames as silence, unless far fewer frames arrive (a header claiming more than its body holds):
// then only what arrived, plus a tenth of a second. The reported length is a claim: one of more
// than k_max_audio_frames is checked at the stream's own rate, without resampling, by counting
// its frames without keeping them; a stream that really holds more is refused before any sample
// is kept, and memory stays within the limit whatever it claims. (The memory and path forms
// first seek to the limit on a second decoder over the same audio, where the stream can: a frame
// there refuses it at once.)
[[nodiscard]] std::expected<void, AudioReadError> read_audio_from_decoder(
    ma_decoder* decoder, std::vector<float>& mono_samples, std::vector<std::vector<float>>& stereo_samples,
    bool stereo);

// read_audio_from_decoder for a decoder over `data` in memory, opened as the memory form opens it
// (f32 at 16 kHz, 2 channels with `stereo`, else 1): the length check may then seek to the limit
// on a second decoder over the same bytes, as the memory form does. The decoder is the caller's
// to release; its position shows how far it was read.
[[nodiscard]] std::expected<void, AudioReadError> read_audio_from_memory_decoder(
    ma_decoder* decoder, const void* data, size_t size, std::vector<float>& mono_samples,
    std::vector<std::vector<float>>& stereo_samples, bool stereo);

// Checks bytes that another program is to decode, as the memory form would before reading them:
// their header (see audio_header_check.h) and, where the audio library recognises the stream,
// its length, found as read_audio_from_decoder finds it, without reading the samples. Bytes the
// library does not recognise or cannot read to the end pass. Fails after one message on standard
// error.
[[nodiscard]] std::expected<void, AudioReadError> check_audio_data(const void* data, size_t size);
