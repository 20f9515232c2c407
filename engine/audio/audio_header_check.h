// Looks at an uploaded file's container header before the audio library is asked to decode it,
// and at the stream format the library found, and refuses what the library cannot decode safely
// or would blow up out of proportion: channel counts its converter does not take, sample rates
// outside its range (a stream of 3 KB at 1 Hz becomes 50 minutes of audio at 16 kHz), and Ogg
// Vorbis comment headers whose lengths run past their packet (the Vorbis decoder then releases
// memory it never set up). No shared state: callable from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

// The audio library's own limits: the most channels its converter takes, and its range of
// standard sample rates.
inline constexpr unsigned k_max_audio_channels = 254;
inline constexpr unsigned k_min_audio_sample_rate = 8000;
inline constexpr unsigned k_max_audio_sample_rate = 384000;

// Checks the header of a WAV (RIFF, RIFX, RF64), native FLAC or Ogg Vorbis file. Other content
// passes unchecked: the decoder decides, and check_audio_format still applies after it.
// The error text says what is wrong with the header.
[[nodiscard]] std::expected<void, std::string> check_audio_header(std::string_view bytes);

// Checks the channel count and sample rate of a stream as its container states them.
[[nodiscard]] std::expected<void, std::string> check_audio_format(unsigned channels, unsigned sample_rate);
