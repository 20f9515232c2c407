// Sun AU, AIFF/AIFC and CAF: one header that states the stream's format, and a length stated in
// frames or packets, or found from the bytes of sound the file holds.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/byte_reading.h"
#include "conversion/container_checks.h"

namespace {

// Bits per sample of the AU encodings the converter reads; 0 for the rest.
unsigned au_bits_per_sample(uint64_t encoding) {
    switch (encoding) {
        case 1:   // mu-law
        case 2:   // 8-bit linear
        case 27:  // A-law
            return 8;
        case 3:
            return 16;
        case 4:
            return 24;
        case 5:
        case 6:  // 32-bit float
            return 32;
        case 7:  // 64-bit float
            return 64;
        case 23:  // G.721 and G.722
        case 24:
            return 4;
        case 25:  // G.723, 3 and 5 bits
            return 3;
        case 26:
            return 5;
        default:
            return 0;
    }
}

// An 80-bit IEEE extended number (AIFF's sample rate): sign and 15 bits of exponent, then a
// 64-bit mantissa with an explicit integer bit.
long double extended_at(std::string_view bytes, size_t at) {
    const auto exponent = read_be(bytes, at, 2);
    const auto mantissa = read_be(bytes, at + 2, 8);
    if (!exponent || !mantissa) {
        return NAN;
    }
    const long double value =
        std::ldexp(static_cast<long double>(*mantissa), static_cast<int>(*exponent & 0x7fff) - 16383 - 63);
    return (*exponent & 0x8000) != 0 ? -value : value;
}

double double_at(std::string_view bytes, size_t at) {
    const auto raw = read_be(bytes, at, 8);
    if (!raw) {
        return NAN;
    }
    double value = 0;
    std::memcpy(&value, &*raw, sizeof value);
    return value;
}

// The bytes of a chunk that are there: its claimed size cut at the end of the bytes.
uint64_t present(std::string_view bytes, size_t data, uint64_t size) {
    return data > bytes.size() ? 0 : std::min<uint64_t>(size, bytes.size() - data);
}

}  // namespace

// ".snd", the data offset, the data size (all ones: up to the end), the encoding, the sample rate
// and the channel count, each 32 bits big-endian.
ContainerCheck check_au(std::string_view bytes) {
    const auto offset = read_be(bytes, 4, 4);
    const auto size = read_be(bytes, 8, 4);
    const auto encoding = read_be(bytes, 12, 4);
    const auto rate = read_be(bytes, 16, 4);
    const auto channels = read_be(bytes, 20, 4);
    if (!offset || !size || !encoding || !rate || !channels || *offset < 24) {
        return unreadable("an AU header cut short");
    }
    if (auto format = declared_format(*channels, *rate); !format) {
        return format;
    }
    const unsigned bits = au_bits_per_sample(*encoding);
    if (bits == 0) {
        return {};  // not read by the converter either
    }
    const uint64_t data = present(bytes, *offset, *size == 0xffffffff ? UINT64_MAX : *size);
    return declared_length(static_cast<long double>(data) * 8 / bits / static_cast<long double>(*channels),
                           static_cast<long double>(*rate));
}

// "FORM", a size, "AIFF" or "AIFC", then chunks of a four-byte id, a 32-bit size and the data
// padded to an even length. "COMM" holds the channel count (16 bits), the frame count (32 bits),
// the sample size (16 bits) and the sample rate (80-bit extended), then in AIFC the compression
// type. "SSND" holds an offset and a block size (32 bits each), then the sound.
ContainerCheck check_aiff(std::string_view bytes) {
    const bool compressed = slice(bytes, 8, 4) == "AIFC";
    std::string_view comm;
    std::optional<uint64_t> sound_bytes;
    size_t at = 12;
    while (const auto size = read_be(bytes, at + 4, 4)) {
        const std::string_view id = slice(bytes, at, 4);
        const size_t data = at + 8;
        if (id == "COMM" && comm.empty()) {
            comm = slice(bytes, data, *size);
        } else if (id == "SSND" && !sound_bytes) {
            const uint64_t held = present(bytes, data, *size);
            const auto offset = read_be(bytes, data, 4);
            sound_bytes = held >= 8 && offset ? held - 8 - std::min(*offset, held - 8) : 0;
        }
        at = data + *size + (*size & 1);
    }
    const auto channels = read_be(comm, 0, 2);
    const auto frames = read_be(comm, 2, 4);
    const auto sample_bits = read_be(comm, 6, 2);
    const long double rate = extended_at(comm, 8);
    if (!channels || !frames || !sample_bits || std::isnan(rate)) {
        return unreadable("an AIFF COMM chunk missing or cut short");
    }
    if (auto checked = declared_channels(*channels); !checked) {
        return checked;
    }
    if (auto checked = declared_rate(rate); !checked) {
        return checked;
    }
    // Uncompressed sound holds no more frames than its bytes, whatever the frame count claims.
    long double length = static_cast<long double>(*frames);
    const std::string_view compression = compressed ? slice(comm, 18, 4) : "NONE";
    if (sound_bytes && *sample_bits > 0 && (compression == "NONE" || compression == "twos" || compression == "sowt")) {
        const uint64_t frame_bytes = (*sample_bits + 7) / 8 * *channels;
        length = std::min(length, static_cast<long double>(*sound_bytes / frame_bytes));
    }
    return declared_length(length, rate);
}

// "caff", version and flags (16 bits each), then chunks of a four-byte type, a signed 64-bit size
// (-1 for a "data" chunk that runs to the end) and the data. "desc": the sample rate (64-bit
// float), format id, format flags, bytes per packet, frames per packet, channels, bits per
// channel (32 bits each). "pakt": the packet count and the valid frame count (64 bits each).
// "data": an edit count (32 bits), then the packets.
ContainerCheck check_caf(std::string_view bytes) {
    std::string_view desc;
    std::optional<uint64_t> data_bytes;
    std::optional<uint64_t> packets;
    std::optional<uint64_t> valid_frames;
    size_t at = 8;
    while (const auto size = read_be(bytes, at + 4, 8)) {
        const std::string_view type = slice(bytes, at, 4);
        const size_t data = at + 12;
        const bool to_end = *size == UINT64_MAX;
        if (*size >= (uint64_t{1} << 63) && !(to_end && type == "data")) {
            return unreadable("a CAF chunk of negative size");
        }
        if (type == "desc" && desc.empty()) {
            desc = slice(bytes, data, *size);
        } else if (type == "data" && !data_bytes) {
            const uint64_t held = present(bytes, data, *size);
            data_bytes = held >= 4 ? held - 4 : 0;
        } else if (type == "pakt" && !packets) {
            packets = read_be(bytes, data, 8);
            valid_frames = read_be(bytes, data + 8, 8);
            if (!packets || !valid_frames || *size < 16) {
                return unreadable("a CAF packet table cut short");
            }
        }
        if (to_end) {
            break;
        }
        at = data + *size;
    }
    const double rate = double_at(desc, 0);
    const auto bytes_per_packet = read_be(desc, 16, 4);
    const auto frames_per_packet = read_be(desc, 20, 4);
    const auto channels = read_be(desc, 24, 4);
    if (std::isnan(rate) || !bytes_per_packet || !frames_per_packet || !channels) {
        return unreadable("a CAF description missing or cut short");
    }
    if (auto checked = declared_channels(*channels); !checked) {
        return checked;
    }
    if (auto checked = declared_rate(rate); !checked) {
        return checked;
    }
    // Packets of one size are counted from the data; others from the packet table.
    long double frames = 0;
    if (*bytes_per_packet > 0 && *frames_per_packet > 0 && data_bytes) {
        frames = static_cast<long double>(*data_bytes / *bytes_per_packet) *
                 static_cast<long double>(*frames_per_packet);
    } else if (packets && *frames_per_packet > 0) {
        frames = static_cast<long double>(*packets) * static_cast<long double>(*frames_per_packet);
    } else if (valid_frames) {
        frames = static_cast<long double>(*valid_frames);
    } else {
        return {};  // a stream without a packet table: the converter finds no packets either
    }
    return declared_length(frames, rate);
}
