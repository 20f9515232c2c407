/*
 * Builds a 16 kHz mono 16-bit PCM WAV image in memory. encode_wav writes the 44-byte header field
 * by field through the little-endian put_ helpers, then turns each float into two bytes with
 * to_pcm16. The helpers append in call order, so every header field lands at its fixed offset.
 */
#include "core/capture/wav.h"

#include <algorithm>
#include <cmath>

namespace qw {

namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
}

void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5])
{
    out.insert(out.end(), tag, tag + 4);
}

std::int16_t to_pcm16(float sample)
{
    if (std::isnan(sample))
        return 0;
    float clamped = std::clamp(sample, -1.0f, 1.0f);
    // For example, 0.5 gives 16383.5 and becomes 16383; -1 gives -32767, so -32768 never appears.
    return static_cast<std::int16_t>(clamped * 32767.0f);  // truncates toward zero
}

}  // namespace

std::vector<std::uint8_t> encode_wav(std::span<const float> samples)
{
    // The cap keeps 36 + 2·count within 32 bits, so count * 2 also fits the uint32.
    std::size_t count = std::min(samples.size(), WAV_MAX_SAMPLES);
    auto data_bytes = static_cast<std::uint32_t>(count * 2);

    std::vector<std::uint8_t> image;
    image.reserve(WAV_HEADER_BYTES + data_bytes);
    put_tag(image, "RIFF");
    // The RIFF size counts everything after its first 8 bytes: 36 header bytes plus the data.
    put_u32(image, 36 + data_bytes);
    put_tag(image, "WAVE");
    put_tag(image, "fmt ");
    put_u32(image, 16);                   // format chunk size
    put_u16(image, 1);                    // PCM
    put_u16(image, 1);                    // mono
    put_u32(image, WAV_SAMPLE_RATE);
    put_u32(image, WAV_SAMPLE_RATE * 2);  // bytes per second
    put_u16(image, 2);                    // bytes per frame
    put_u16(image, 16);                   // bits per sample
    put_tag(image, "data");
    put_u32(image, data_bytes);

    // Resizing once and writing through a pointer avoids a push_back per sample.
    image.resize(WAV_HEADER_BYTES + data_bytes);
    std::uint8_t* out = image.data() + WAV_HEADER_BYTES;
    for (std::size_t index = 0; index < count; ++index) {
        auto value = static_cast<std::uint16_t>(to_pcm16(samples[index]));
        *out++ = static_cast<std::uint8_t>(value & 0xFF);
        *out++ = static_cast<std::uint8_t>(value >> 8);
    }
    return image;
}

}  // namespace qw
