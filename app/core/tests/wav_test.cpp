// WAV images byte for byte, and the synthesised cue images.
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/capture/sound_cues.h"
#include "core/capture/wav.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The top byte is widened to uint32 before the 24-bit shift, so the int promotion cannot shift
// into the sign bit; the value is read little-endian.
std::uint32_t u32_at(const Bytes& image, std::size_t offset)
{
    return image[offset] | image[offset + 1] << 8 | image[offset + 2] << 16 | std::uint32_t(image[offset + 3]) << 24;
}

std::uint16_t u16_at(const Bytes& image, std::size_t offset)
{
    return static_cast<std::uint16_t>(image[offset] | image[offset + 1] << 8);
}

std::string tag_at(const Bytes& image, std::size_t offset)
{
    return std::string(image.begin() + offset, image.begin() + offset + 4);
}

// Samples start after the 44-byte header, and the offset + 1 bound skips a trailing odd byte.
std::vector<std::int16_t> samples_of(const Bytes& image)
{
    std::vector<std::int16_t> samples;
    for (std::size_t offset = 44; offset + 1 < image.size(); offset += 2)
        samples.push_back(static_cast<std::int16_t>(u16_at(image, offset)));
    return samples;
}

// Fixes the exact header of a 16-bit mono PCM file at 16000 Hz. The byte rate is 32000 and the
// block align is 2, the RIFF size is 36 plus the data bytes, and the data size is two bytes per
// sample.
void expect_header(const Bytes& image, std::uint32_t samples)
{
    ASSERT_EQ(image.size(), 44u + 2u * samples);
    EXPECT_EQ(tag_at(image, 0), "RIFF");
    EXPECT_EQ(u32_at(image, 4), 36u + 2u * samples);
    EXPECT_EQ(tag_at(image, 8), "WAVE");
    EXPECT_EQ(tag_at(image, 12), "fmt ");
    EXPECT_EQ(u32_at(image, 16), 16u);
    EXPECT_EQ(u16_at(image, 20), 1u);
    EXPECT_EQ(u16_at(image, 22), 1u);
    EXPECT_EQ(u32_at(image, 24), 16000u);
    EXPECT_EQ(u32_at(image, 28), 32000u);
    EXPECT_EQ(u16_at(image, 32), 2u);
    EXPECT_EQ(u16_at(image, 34), 16u);
    EXPECT_EQ(tag_at(image, 36), "data");
    EXPECT_EQ(u32_at(image, 40), 2u * samples);
}

TEST(EncodeWav, NoSamplesGiveTheHeaderAlone)
{
    Bytes image = qw::encode_wav({});
    expect_header(image, 0);
    EXPECT_EQ(u32_at(image, 4), 36u);
}

// Values are clamped to ±1, scaled by 32767 and truncated toward zero, and NaN gives 0. For
// example, 0.5 gives 16383.5, which becomes 16383; 6.1035156e-05 gives about 1.99997, which
// becomes 1; and 3.0517578e-05 gives about 0.99998, which becomes 0.
TEST(EncodeWav, SamplesAreClampedScaledAndTruncated)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::pair<float, std::int16_t>> cases = {
        {0.0f, 0},        {-0.0f, 0},          {1.0f, 32767},     {-1.0f, -32767},  {0.5f, 16383},
        {-0.5f, -16383},  {1.5f, 32767},       {-3.0f, -32767},   {inf, 32767},     {-inf, -32767},
        {nan, 0},         {-nan, 0},           {1e-6f, 0},        {-1e-6f, 0},      {0.99999f, 32766},
        {-0.99999f, -32766}, {3.0517578e-05f, 0}, {6.1035156e-05f, 1}, {-6.1035156e-05f, -1},
    };
    std::vector<float> input;
    for (const auto& [sample, expected] : cases)
        input.push_back(sample);
    Bytes image = qw::encode_wav(input);
    expect_header(image, static_cast<std::uint32_t>(cases.size()));
    std::vector<std::int16_t> written = samples_of(image);
    for (std::size_t index = 0; index < cases.size(); ++index)
        EXPECT_EQ(written[index], cases[index].second) << "input " << cases[index].first;
    // Little-endian: -1 sample is 0xFF 0xFF, 1 is 0x01 0x00.
    EXPECT_EQ(image[44 + 2 * 17], 0x01);
    // Index 17 holds the 6.1035156e-05 case, whose written sample is 1.
    EXPECT_EQ(image[44 + 2 * 17 + 1], 0x00);
}

TEST(EncodeWav, LongInputHasConsistentSizes)
{
    // One minute at 16000 Hz is 960000 samples, and 0.25 × 32767 = 8191.75 truncates to 8191.
    std::vector<float> minute(16000 * 60, 0.25f);
    Bytes image = qw::encode_wav(minute);
    expect_header(image, 16000 * 60);
    EXPECT_EQ(samples_of(image).back(), 8191);
}

struct CueCase {
    const char* name;
    const Bytes& (*image)();
    std::uint32_t samples;
    std::size_t bytes;
    // tone_starts gives the sample index where each tone of the cue begins; each tone ends where
    // the next begins, or at the last sample.
    std::vector<std::uint32_t> tone_starts;
};

// The byte sizes are 44 plus two bytes per sample; for example, Tink's 1120 samples give 2284
// bytes.
const std::vector<CueCase> CUES = {
    {"Tink", qw::cue_tink, 1120, 2284, {0}},
    {"Pop", qw::cue_pop, 1280, 2604, {0}},
    {"fallback", qw::cue_fallback, 5440, 10924, {0, 1920}},
};

TEST(SoundCues, ImagesHaveTheirExactSizes)
{
    for (const CueCase& cue : CUES) {
        SCOPED_TRACE(cue.name);
        const Bytes& image = cue.image();
        EXPECT_EQ(image.size(), cue.bytes);
        expect_header(image, cue.samples);
    }
    // Tink's RIFF size is 36 + 2240 = 2276, and its data size is 1120 × 2 = 2240.
    EXPECT_EQ(u32_at(qw::cue_tink(), 4), 2276u);
    EXPECT_EQ(u32_at(qw::cue_tink(), 40), 2240u);
}

TEST(SoundCues, EveryToneStartsAtZeroAndDecaysToNearZero)
{
    for (const CueCase& cue : CUES) {
        SCOPED_TRACE(cue.name);
        std::vector<std::int16_t> samples = samples_of(cue.image());
        // Each tone's end is the next tone's start, and the last tone ends at the cue's sample
        // count.
        std::vector<std::uint32_t> ends(cue.tone_starts.begin() + 1, cue.tone_starts.end());
        ends.push_back(cue.samples);
        for (std::size_t tone = 0; tone < cue.tone_starts.size(); ++tone) {
            EXPECT_EQ(samples[cue.tone_starts[tone]], 0);
            EXPECT_LE(std::abs(samples[ends[tone] - 1]), 2);
            // The attack stays below full level for its 120 samples; the peak comes right after it.
            int peak = 0;
            for (std::uint32_t i = cue.tone_starts[tone]; i < ends[tone]; ++i)
                peak = std::max(peak, std::abs(int(samples[i])));
            EXPECT_GT(peak, 0);
        }
    }
}

TEST(SoundCues, PeakFollowsVolumeAndEnvelope)
{
    // Envelope at the end of the attack: (1 - 120/n)^2; the peak cannot exceed volume * that.
    const std::vector<std::tuple<const Bytes& (*)(), float, float>> cases = {
        {qw::cue_tink, 0.22f, 1120.0f},
        {qw::cue_pop, 0.25f, 1280.0f},
    };
    for (const auto& [image, volume, length] : cases) {
        std::vector<std::int16_t> samples = samples_of(image());
        int peak = 0;
        for (std::int16_t sample : samples)
            peak = std::max(peak, std::abs(int(sample)));
        // For Tink this is 0.22 × (1 − 120/1120)² × 32767, about 5747; the peak must lie between
        // 90% of that and one more than it.
        float bound = volume * (1 - 120.0f / length) * (1 - 120.0f / length) * 32767.0f;
        EXPECT_LE(peak, bound + 1);
        EXPECT_GT(peak, bound * 0.9f);
    }
}

// Frequency from the zero crossings of the part of a tone with a clear level.
double crossing_frequency(const std::vector<std::int16_t>& samples, std::size_t begin, std::size_t end)
{
    // A crossing is any change of sign between neighbours, with zero counted as non-negative.
    std::size_t first = 0, last = 0, crossings = 0;
    for (std::size_t i = begin + 1; i < end; ++i) {
        if ((samples[i - 1] < 0) != (samples[i] < 0)) {
            if (crossings == 0)
                first = i;
            last = i;
            ++crossings;
        }
    }
    // The crossings after the first span (crossings − 1)/2 cycles over (last − first)/16000 s. For
    // example, 11 crossings over 80 samples are 5 cycles in 5 ms, which gives 1000 Hz.
    return crossings < 2 ? 0.0 : (crossings - 1) / 2.0 / (double(last - first) / 16000.0);
}

// Each window is cut before the tone's decay, where small samples could add stray crossings; the
// fallback's second tone is measured from its start at sample 1920.
TEST(SoundCues, TonesHaveTheirFrequencies)
{
    EXPECT_NEAR(crossing_frequency(samples_of(qw::cue_tink()), 0, 900), 1568.0, 10.0);
    EXPECT_NEAR(crossing_frequency(samples_of(qw::cue_pop()), 0, 1000), 784.0, 10.0);
    std::vector<std::int16_t> fallback = samples_of(qw::cue_fallback());
    EXPECT_NEAR(crossing_frequency(fallback, 0, 1700), 1318.5, 10.0);
    EXPECT_NEAR(crossing_frequency(fallback, 1920, 5000), 1975.5, 10.0);
}

// Zero, negative, NaN and very short durations (0.00001 s is 0.16 samples) add no samples, and
// neither does an empty tone list, so only the 44-byte header is left.
TEST(SoundCues, RecipeEdgeCasesAddNoSamples)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (qw::Tone tone : {qw::Tone {440.0f, 0.0f}, qw::Tone {440.0f, -1.0f}, qw::Tone {440.0f, nan},
                          qw::Tone {440.0f, 0.00001f}}) {
        EXPECT_EQ(qw::render_tones({{tone}, 0.5f}).size(), 44u) << tone.duration_s;
    }
    EXPECT_EQ(qw::render_tones({{}, 0.5f}).size(), 44u);
    // The same recipe always gives the same image, and the cue is rendered from its recipe.
    EXPECT_EQ(qw::render_tones({{qw::CUE_TONES[0]}, 0.22f}), qw::cue_tink());
}

// The names must match exactly: a different case, surrounding spaces, an empty name or an embedded
// NUL all give the fallback. The test compares addresses, so each cue must come back as the same
// stored image.
TEST(SoundCues, NameSelectsTheCueByteForByte)
{
    const std::vector<std::pair<std::string, const Bytes*>> cases = {
        {"Tink", &qw::cue_tink()},     {"Pop", &qw::cue_pop()},        {"tink", &qw::cue_fallback()},
        {"TINK", &qw::cue_fallback()}, {"Pop ", &qw::cue_fallback()},  {" Pop", &qw::cue_fallback()},
        {"", &qw::cue_fallback()},     {"Ping", &qw::cue_fallback()},  {std::string("Tink\0", 5), &qw::cue_fallback()},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(&qw::cue_image(name), expected) << "'" << name << "'";
}

// Eight threads ask for the same cue at once; a single distinct address shows that only one image
// was built and shared.
TEST(SoundCues, ConcurrentFirstUseRendersOneImage)
{
    std::vector<const Bytes*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&, t] { seen[t] = &qw::cue_image("Pop"); });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(std::set<const Bytes*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(seen[0]->size(), 2604u);
}

}  // namespace
