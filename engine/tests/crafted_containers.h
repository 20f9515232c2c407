// Container headers built field by field, and fields of real files set to other values, for the
// checks of what an upload's container declares: AU, AIFF, CAF, Matroska, MP4, ADTS and AMR.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace qw::test::engine {

inline std::string big_endian(uint64_t value, int width) {
    std::string out;
    for (int i = width - 1; i >= 0; --i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
    return out;
}

inline std::string big_endian_double(double value) {
    return big_endian(std::bit_cast<uint64_t>(value), 8);
}

// Overwrites the bytes at `at` (which must be there).
inline void set_bytes(std::string& bytes, size_t at, const std::string& value) {
    bytes.replace(at, value.size(), value);
}

// Sun AU: header of 24 bytes, then `body`.
inline std::string au_file(uint32_t rate, uint32_t channels, const std::string& body, uint32_t encoding = 3,
                           uint32_t data_size = 0xffffffff) {
    return ".snd" + big_endian(24, 4) + big_endian(data_size, 4) + big_endian(encoding, 4) + big_endian(rate, 4) +
           big_endian(channels, 4) + body;
}

// An 80-bit IEEE extended number, as AIFF states its rate (0 for 0; no infinities).
inline std::string extended(long double value) {
    if (value == 0) {
        return std::string(10, '\0');
    }
    int exponent = 0;
    const long double fraction = std::frexp(value, &exponent);  // in [0.5, 1)
    const auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 64));
    return big_endian(static_cast<uint64_t>(exponent - 1 + 16383), 2) + big_endian(mantissa, 8);
}

inline std::string iff_chunk(const std::string& id, const std::string& data) {
    return id + big_endian(data.size(), 4) + data + (data.size() % 2 == 1 ? std::string(1, '\0') : "");
}

struct AiffHeader {
    uint16_t channels = 1;
    uint32_t frames = 16000;
    uint16_t sample_bits = 16;
    std::string rate = extended(16000);
    std::string compression;  // AIFC when not empty
};

inline std::string aiff_file(const AiffHeader& header, const std::string& sound) {
    std::string comm = big_endian(header.channels, 2) + big_endian(header.frames, 4) +
                       big_endian(header.sample_bits, 2) + header.rate;
    if (!header.compression.empty()) {
        comm += header.compression + std::string(2, '\0');
    }
    const std::string chunks = iff_chunk("COMM", comm) + iff_chunk("SSND", std::string(8, '\0') + sound);
    return "FORM" + big_endian(chunks.size() + 4, 4) + (header.compression.empty() ? "AIFF" : "AIFC") + chunks;
}

inline std::string caf_chunk(const std::string& type, const std::string& data, std::optional<uint64_t> size = {}) {
    return type + big_endian(size.value_or(data.size()), 8) + data;
}

struct CafHeader {
    double rate = 16000;
    uint32_t bytes_per_packet = 2;
    uint32_t frames_per_packet = 1;
    uint32_t channels = 1;
};

inline std::string caf_desc(const CafHeader& header) {
    return caf_chunk("desc", big_endian_double(header.rate) + "lpcm" + big_endian(0, 4) +
                                 big_endian(header.bytes_per_packet, 4) + big_endian(header.frames_per_packet, 4) +
                                 big_endian(header.channels, 4) + big_endian(16, 4));
}

inline std::string caf_file(const std::string& chunks) {
    return "caff" + big_endian(1, 2) + big_endian(0, 2) + chunks;
}

// An EBML element: its id's bytes, a size of 8 bytes (or unknown), the data.
inline std::string ebml(uint32_t id, const std::string& data, bool unknown_size = false) {
    std::string out;
    for (int i = 3; i >= 0; --i) {
        if (const auto byte = static_cast<char>((id >> (8 * i)) & 0xff); byte != 0 || !out.empty()) {
            out.push_back(byte);
        }
    }
    return out + (unknown_size ? std::string("\x01\xff\xff\xff\xff\xff\xff\xff", 8)
                               : "\x01" + big_endian(data.size(), 7)) +
           data;
}

inline std::string ebml_uint(uint32_t id, uint64_t value) {
    return ebml(id, big_endian(value, 8));
}

inline std::string ebml_float(uint32_t id, double value) {
    return ebml(id, big_endian_double(value));
}

// A Matroska file with one audio track, its Info and Tracks elements given.
inline std::string matroska_file(const std::string& info, const std::string& tracks) {
    return ebml(0x1A45DFA3, ebml(0x4282, "matroska")) + ebml(0x18538067, info + tracks + ebml(0x1F43B675, ""));
}

inline std::string matroska_info(std::optional<double> duration_ms) {
    return ebml(0x1549A966, ebml_uint(0x2AD7B1, 1'000'000) + (duration_ms ? ebml_float(0x4489, *duration_ms) : ""));
}

inline std::string matroska_audio_track(const std::string& audio) {
    return ebml(0x1654AE6B, ebml(0xAE, ebml_uint(0x83, 2) + ebml(0xE1, audio)));
}

inline std::string mp4_box(const std::string& type, const std::string& data) {
    return big_endian(data.size() + 8, 4) + type + data;
}

struct Mp4Track {
    std::string handler = "soun";
    uint32_t time_scale = 16000;
    uint32_t duration = 16000;
    uint16_t channels = 1;
    uint32_t rate = 16000;  // the integer part of the 16.16 field
};

// The movie box of one track; version 0 headers, one "sowt" sample description.
inline std::string mp4_track(const Mp4Track& track) {
    const std::string mdhd = mp4_box("mdhd", std::string(12, '\0') + big_endian(track.time_scale, 4) +
                                                 big_endian(track.duration, 4) + std::string(4, '\0'));
    const std::string hdlr = mp4_box("hdlr", std::string(8, '\0') + track.handler + std::string(13, '\0'));
    const std::string entry = mp4_box("sowt", std::string(6, '\0') + big_endian(1, 2) + std::string(8, '\0') +
                                                  big_endian(track.channels, 2) + big_endian(16, 2) +
                                                  std::string(4, '\0') + big_endian(uint64_t{track.rate} << 16, 4));
    const std::string stsd = mp4_box("stsd", big_endian(0, 4) + big_endian(1, 4) + entry);
    return mp4_box("trak", mp4_box("mdia", mdhd + hdlr + mp4_box("minf", mp4_box("stbl", stsd))));
}

inline std::string mp4_file(const std::string& movie) {
    return mp4_box("ftyp", "M4A " + big_endian(0, 4)) + mp4_box("moov", movie) + mp4_box("mdat", std::string(64, '\0'));
}

// ADTS frames of `blocks` raw data blocks (1024 samples each) and no payload, mono AAC-LC at
// the rate of `rate_index`.
inline std::string adts_frames(uint64_t frames, unsigned rate_index, unsigned blocks = 4) {
    const uint64_t header = (uint64_t{0xfff} << 44) | (uint64_t{1} << 40) | (uint64_t{1} << 38) |
                            (uint64_t{rate_index} << 34) | (uint64_t{1} << 30) | (uint64_t{7} << 13) |
                            (uint64_t{0x7ff} << 2) | (blocks - 1);
    std::string out;
    const std::string frame = big_endian(header, 7);
    for (uint64_t i = 0; i < frames; ++i) {
        out += frame;
    }
    return out;
}

// Narrow-band AMR of `frames` frames of 20 ms carrying no speech (frame type 15, one byte each).
inline std::string amr_without_speech(uint64_t frames) {
    return "#!AMR\n" + std::string(frames, '\x7c');
}

// Fields of real files (made by ffmpeg) set to other values. The field must be there.
inline std::string aiff_with_rate(std::string aiff, long double rate) {
    set_bytes(aiff, aiff.find("COMM") + 16, extended(rate));
    return aiff;
}

inline std::string caf_with_rate(std::string caf, double rate) {
    set_bytes(caf, caf.find("desc") + 12, big_endian_double(rate));
    return caf;
}

// The first Matroska float element of 8 bytes with the `id` (its bytes) after the bytes `after`.
inline std::string matroska_with_float(std::string mkv, const std::string& after, const std::string& id,
                                       double value) {
    set_bytes(mkv, mkv.find(id + "\x88", mkv.find(after)) + id.size() + 1, big_endian_double(value));
    return mkv;
}

// The media header (version 0) of the first track states `seconds` in its time scale.
inline std::string mp4_with_media_seconds(std::string mp4, uint32_t seconds) {
    const size_t data = mp4.find("mdhd") + 4;
    uint64_t scale = 0;
    for (size_t i = 0; i < 4; ++i) {
        scale = (scale << 8) | static_cast<uint8_t>(mp4[data + 12 + i]);
    }
    set_bytes(mp4, data + 16, big_endian(scale * seconds, 4));
    return mp4;
}

// The first sample description of the `format` ("mp4a") states `channels`.
inline std::string mp4_with_channels(std::string mp4, const std::string& format, uint16_t channels) {
    set_bytes(mp4, mp4.find(format) + 4 + 16, big_endian(channels, 2));
    return mp4;
}

inline uint64_t get_le(const std::string& bytes, size_t at, int width) {
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    }
    return value;
}

inline void set_le(std::string& bytes, size_t at, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        bytes[at + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

// An AVI's first audio stream format (WAVEFORMATEX) states `rate`.
inline std::string avi_with_rate(std::string avi, uint32_t rate) {
    set_le(avi, avi.find("strf", avi.find("auds")) + 8 + 4, rate, 4);
    return avi;
}

// An AVI's first audio stream header states `seconds` in its units of scale / rate seconds.
inline std::string avi_with_seconds(std::string avi, uint64_t seconds) {
    const size_t header = avi.find("strh") + 8;
    set_le(avi, header + 32, seconds * get_le(avi, header + 24, 4) / get_le(avi, header + 20, 4), 4);
    return avi;
}

inline const std::string k_asf_file_properties(
    "\xa1\xdc\xab\x8c\x47\xa9\xcf\x11\x8e\xe4\x00\xc0\x0c\x20\x53\x65", 16);
inline const std::string k_asf_stream_properties(
    "\x91\x07\xdc\xb7\xb7\xa9\xcf\x11\x8e\xe6\x00\xc0\x0c\x20\x53\x65", 16);

// An ASF's first stream (audio) states `rate`.
inline std::string asf_with_rate(std::string asf, uint32_t rate) {
    set_le(asf, asf.find(k_asf_stream_properties) + 78 + 4, rate, 4);
    return asf;
}

// An ASF states a play duration of `seconds` after its preroll; `broadcast` marks the duration
// as not known.
inline std::string asf_with_seconds(std::string asf, uint64_t seconds, bool broadcast = false) {
    const size_t properties = asf.find(k_asf_file_properties);
    set_le(asf, properties + 64, seconds * 10'000'000 + get_le(asf, properties + 80, 8) * 10'000, 8);
    if (broadcast) {
        asf[properties + 88] = static_cast<char>(asf[properties + 88] | 1);
    }
    return asf;
}

}  // namespace qw::test::engine
