// The one audio file format the application writes: 16 kHz mono 16-bit PCM WAV, 44-byte header,
// no other chunks. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qw {

inline constexpr std::uint32_t WAV_SAMPLE_RATE = 16000;
inline constexpr std::size_t WAV_HEADER_BYTES = 44;
// The size fields are 32-bit: 36 + 2n must fit. Longer input is cut to this many samples.
inline constexpr std::size_t WAV_MAX_SAMPLES = (0xFFFF'FFFFu - 36u) / 2u;

// The WAV image of the samples (mono, 16 kHz, nominally -1..1): each sample clamped to -1..1,
// scaled by 32767 and truncated toward zero; not-a-number becomes 0. Exactly 44 + 2n bytes.
std::vector<std::uint8_t> encode_wav(std::span<const float> samples);

}  // namespace qw
