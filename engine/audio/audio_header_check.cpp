#include "audio/audio_header_check.h"

#include <cstdint>
#include <optional>

#include "audio/byte_reading.h"
#include "audio/ogg_pages.h"

namespace {

using Result = std::expected<void, std::string>;

std::optional<uint64_t> u32le(std::string_view b, size_t at) { return read_le(b, at, 4); }

// WAV, RIFX and RF64 share the chunk layout: "RIFF"/"RIFX"/"RF64", a size, "WAVE", then chunks of
// a four-byte id, a 32-bit size and the data padded to an even length. The "fmt " chunk starts
// with the format tag, the channel count and the sample rate.
Result check_wav(std::string_view bytes, Endian endian) {
    size_t at = 12;
    while (const auto size = read_uint(bytes, at + 4, 4, endian)) {
        const std::string_view id = slice(bytes, at, 4);
        const size_t data = at + 8;
        if (id == "fmt ") {
            const auto channels = read_uint(bytes, data + 2, 2, endian);
            const auto rate = read_uint(bytes, data + 4, 4, endian);
            if (!channels || !rate) {
                return {};  // cut short: the decoder refuses it
            }
            return check_audio_format(*channels, *rate);
        }
        at = data + *size + (*size & 1);
    }
    return {};
}

// "fLaC", then metadata blocks; the first is STREAMINFO: a block header of four bytes, then the
// block sizes (4 bytes), the frame sizes (6 bytes), and 20 bits of sample rate, 3 bits of
// channels minus one.
Result check_flac(std::string_view bytes) {
    const auto packed = read_uint(bytes, 18, 3, Endian::Big);
    if (!packed || (static_cast<uint8_t>(bytes[4]) & 0x7f) != 0) {
        return {};
    }
    const unsigned rate = *packed >> 4;
    const unsigned channels = ((*packed >> 1) & 0x7) + 1;
    return check_audio_format(channels, rate);
}

// Identification header: 0x01 "vorbis", version (32 bits), channels (8 bits), sample rate (32 bits).
// Comment header: 0x03 "vorbis", vendor length and vendor, comment count, then each comment's
// length and text, then the framing bit.
Result check_vorbis(std::string_view bytes) {
    const OggPacket first = ogg_packet_at(bytes, 0);
    const std::string_view identification = first.data;
    if (slice(identification, 0, 7) != "\x01vorbis") {
        return {};  // not Vorbis, or not the first stream: the Vorbis decoder is not asked
    }
    const auto channels = read_uint(identification, 11, 1, Endian::Little);
    const auto rate = u32le(identification, 12);
    if (channels && rate) {
        if (auto format = check_audio_format(*channels, *rate); !format) {
            return format;
        }
    }

    // The Vorbis decoder allocates the comment list before it reads the comments and releases
    // every entry on failure, set up or not: each length must fit in the packet. It reads the
    // comment header from the page after the first one.
    const auto first_page = ogg_page_at(bytes, 0);
    const OggPacket second = first_page ? ogg_packet_at(bytes, first_page->end) : OggPacket{};
    if (!second.complete || slice(second.data, 0, 7) != "\x03vorbis") {
        return std::unexpected("Vorbis comment header missing or cut short");
    }
    const std::string_view comments = second.data;
    size_t at = 7;
    const auto vendor = u32le(comments, at);
    if (!vendor || *vendor > comments.size() - at - 4) {
        return std::unexpected("Vorbis vendor text runs past its header");
    }
    at += 4 + *vendor;
    const auto count = u32le(comments, at);
    if (!count || *count > (comments.size() - at - 4) / 4) {
        return std::unexpected("Vorbis comment count runs past its header");
    }
    at += 4;
    for (uint32_t i = 0; i < *count; ++i) {
        const auto length = u32le(comments, at);
        if (!length || *length > comments.size() - at - 4) {
            return std::unexpected("Vorbis comment runs past its header");
        }
        at += 4 + *length;
    }
    return {};
}

}  // namespace

Result check_audio_format(unsigned channels, unsigned sample_rate) {
    if (channels == 0 || channels > k_max_audio_channels) {
        return std::unexpected(std::to_string(channels) + " channels");
    }
    if (sample_rate < k_min_audio_sample_rate || sample_rate > k_max_audio_sample_rate) {
        return std::unexpected("sample rate " + std::to_string(sample_rate) + " Hz");
    }
    return {};
}

Result check_audio_header(std::string_view bytes) {
    const std::string_view magic = slice(bytes, 0, 4);
    const bool wave = slice(bytes, 8, 4) == "WAVE";
    if (wave && (magic == "RIFF" || magic == "RF64")) {
        return check_wav(bytes, Endian::Little);
    }
    if (wave && magic == "RIFX") {
        return check_wav(bytes, Endian::Big);
    }
    if (magic == "fLaC") {
        return check_flac(bytes);
    }
    if (magic == "OggS") {
        return check_vorbis(bytes);
    }
    return {};
}
