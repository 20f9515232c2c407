// Short synthesised sound cues: "Tink" when a recording starts, "Pop" when a dictation is
// accepted or a meeting stops, a two-tone fallback for any other name.
// Safe from any thread; play_cue never blocks.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qw {

struct Tone {
    float frequency_hz;
    float duration_s;
};

struct CueRecipe {
    std::vector<Tone> tones;  // played one after the other
    float volume;             // peak amplitude factor
};

inline constexpr std::array<Tone, 4> CUE_TONES = {{
    {1568.0f, 0.07f},
    {1318.5f, 0.12f},
    {1975.5f, 0.22f},
    {784.0f, 0.08f},
}};

// The WAV image of the recipe's tones: each with a 120-sample linear attack and a quadratic
// decay to zero, joined without gap.
std::vector<std::uint8_t> render_tones(const CueRecipe& recipe);

// The process-wide cue images, computed once on first use and never freed.
const std::vector<std::uint8_t>& cue_tink();      // 1,120 samples, 2,284 bytes
const std::vector<std::uint8_t>& cue_pop();       // 1,280 samples, 2,604 bytes
const std::vector<std::uint8_t>& cue_fallback();  // 5,440 samples, 10,924 bytes

// The image for a name: exactly "Tink" or "Pop" (byte for byte), anything else the fallback.
const std::vector<std::uint8_t>& cue_image(std::string_view name);

// Plays the named cue asynchronously and returns at once; a cue that cannot be played is silent.
void play_cue(std::string_view name);

}  // namespace qw
