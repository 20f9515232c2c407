// Turns audio files (bytes in memory, a path, or standard input) into 32-bit float samples at
// 16 kHz: one mono vector and, on request, the two channel vectors used for diarisation.
// The container and codec (WAV, FLAC, MP3, Ogg Vorbis) are recognised from the content.
// No shared state: callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct ma_decoder;

// The rate the speech library wants.
inline constexpr unsigned audio_sample_rate = 16000;

// Memory form. On failure returns false after one message on standard error; the vectors are then
// not to be used. Bytes whose header the decoder cannot take safely (see audio_header_check.h)
// fail like bytes it does not recognise. With `stereo`, `stereo_samples` becomes two channel vectors and `mono_samples`
// holds their sum; without it `stereo_samples` is left alone.
bool read_audio_data(const void* data, size_t size, std::vector<float>& mono_samples,
                     std::vector<std::vector<float>>& stereo_samples, bool stereo);

// Path form; the path "-" reads standard input. With WHISPER_COMMON_MINIAUDIO_SKIP set to anything
// but empty or "0" the decoder is skipped and the read fails.
bool read_audio_data(const std::string& path, std::vector<float>& mono_samples,
                     std::vector<std::vector<float>>& stereo_samples, bool stereo);

// Reads every frame of an opened decoder (configured with 1 or 2 output channels at 16 kHz f32).
// The vectors get the length the decoder reports, missing frames as silence, unless far fewer
// frames arrive (a header claiming more than its body holds): then only what arrived, plus a
// tenth of a second.
bool read_audio_from_decoder(ma_decoder* decoder, std::vector<float>& mono_samples,
                             std::vector<std::vector<float>>& stereo_samples, bool stereo);
