#include "core/capture/sound_cues.h"

#include <algorithm>
#include <cmath>

#include "core/capture/wav.h"
#include "platform/sound_output.h"

namespace qw {

namespace {

constexpr float SAMPLE_RATE = 16000.0f;
constexpr float ATTACK_SAMPLES = 120.0f;
constexpr float TWO_PI = 6.2831855f;  // 2π rounded to f32

// Samples of a tone, in f32 and in exactly this grouping so the images are the same on
// every machine.
void append_tone(std::vector<float>& samples, const Tone& tone, float volume)
{
    float product = tone.duration_s * SAMPLE_RATE;
    // Negative and not-a-number products give no samples.
    std::size_t count = product > 0.0f ? static_cast<std::size_t>(product) : 0;
    if (count == 0)
        return;
    float length = static_cast<float>(count);
    samples.reserve(samples.size() + count);
    for (std::size_t index = 0; index < count; ++index) {
        float t = static_cast<float>(index);
        float phase = ((t / SAMPLE_RATE) * tone.frequency_hz) * TWO_PI;
        float attack = std::min(t / ATTACK_SAMPLES, 1.0f);
        float remaining = 1.0f - t / length;
        float envelope = attack * (remaining * remaining);
        samples.push_back(std::sin(phase) * volume * envelope);
    }
}

}  // namespace

std::vector<std::uint8_t> render_tones(const CueRecipe& recipe)
{
    std::vector<float> samples;
    for (const Tone& tone : recipe.tones)
        append_tone(samples, tone, recipe.volume);
    return encode_wav(samples);
}

// The images are never destroyed, like the player that reads them: a cue may still be playing
// while the process runs its exit handlers.
const std::vector<std::uint8_t>& cue_tink()
{
    static const auto* const image = new std::vector<std::uint8_t>(render_tones({{CUE_TONES[0]}, 0.22f}));
    return *image;
}

const std::vector<std::uint8_t>& cue_pop()
{
    static const auto* const image = new std::vector<std::uint8_t>(render_tones({{CUE_TONES[3]}, 0.25f}));
    return *image;
}

const std::vector<std::uint8_t>& cue_fallback()
{
    static const auto* const image
        = new std::vector<std::uint8_t>(render_tones({{CUE_TONES[1], CUE_TONES[2]}, 0.2f}));
    return *image;
}

const std::vector<std::uint8_t>& cue_image(std::string_view name)
{
    if (name == "Tink")
        return cue_tink();
    if (name == "Pop")
        return cue_pop();
    return cue_fallback();
}

void play_cue(std::string_view name)
{
    platform::play_wav_async(cue_image(name));
}

}  // namespace qw
