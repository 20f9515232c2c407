// Audio files an attacker would send, made from scratch or from valid files made by sox and
// ffmpeg: headers the audio library cannot take, lengths that run past their data, bodies that
// hold less than their headers promise. Shared by the audio-reading, header-check, hostile-request
// and fuzz tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "little_endian.h"

namespace qw::test::engine {

struct WavFormat {
    uint16_t channels = 1;
    uint32_t sample_rate = 16000;
    uint16_t bits = 16;
};

// A PCM WAV image: the header states `format` and a data chunk of `claimed_bytes` (by default the
// body's size), followed by `body` as it is.
inline std::string wav_image(const WavFormat& format, const std::string& body,
                             std::optional<uint32_t> claimed_bytes = std::nullopt) {
    const uint16_t block_align = static_cast<uint16_t>(format.channels * (format.bits / 8));
    const uint32_t data_bytes = claimed_bytes.value_or(static_cast<uint32_t>(body.size()));
    std::string out = "RIFF";
    put_u32le(out, 36 + data_bytes);
    out += "WAVEfmt ";
    put_u32le(out, 16);
    put_u16le(out, 1);
    put_u16le(out, format.channels);
    put_u32le(out, format.sample_rate);
    put_u32le(out, format.sample_rate * block_align);
    put_u16le(out, block_align);
    put_u16le(out, format.bits);
    out += "data";
    put_u32le(out, data_bytes);
    return out + body;
}

// A 16 kHz mono 16-bit PCM WAV image holding exactly `samples`.
inline std::string wav_image(const std::vector<int16_t>& samples) {
    return wav_image({}, std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2));
}

// The offset of a RIFF chunk's data (just past its id and size), or npos.
inline size_t riff_chunk_data(const std::string& wav, const std::string& id) {
    size_t at = 12;
    while (at + 8 <= wav.size()) {
        if (wav.compare(at, 4, id) == 0) {
            return at + 8;
        }
        const uint32_t size = get_u32le(wav, at + 4);
        at += 8 + size + (size & 1);
    }
    return std::string::npos;
}

// A WAV image with a "fact" chunk of `fact_size` bytes (4 in a valid file: the sample count)
// between its format and its data; 0.1 s of silence.
inline std::string wav_with_fact_chunk(uint32_t fact_size) {
    const std::string pcm = wav_image({}, std::string(3200, '\0'));
    const size_t data = riff_chunk_data(pcm, "data") - 8;
    std::string fact = "fact";
    put_u32le(fact, fact_size);
    fact += std::string(fact_size, '\0');
    std::string wav = pcm.substr(0, data) + fact + pcm.substr(data);
    set_u32le(wav, 4, static_cast<uint32_t>(wav.size() - 8));
    return wav;
}

// A FLAC file of 42 bytes: the stream marker and a STREAMINFO block stating `sample_rate`
// (one channel, 16 bits), blocks of `block_size` samples and `total_samples` in all, and no audio
// frames.
inline std::string flac_stream_info(uint32_t sample_rate, uint16_t block_size = 4096, uint64_t total_samples = 16000) {
    std::string out = "fLaC";
    out += std::string("\x80\x00\x00\x22", 4);  // last metadata block, STREAMINFO, 34 bytes
    for (int i = 0; i < 2; ++i) {                 // smallest and largest block size
        out.push_back(static_cast<char>(block_size >> 8));
        out.push_back(static_cast<char>(block_size & 0xff));
    }
    out += std::string(6, '\0');  // frame sizes unknown
    const uint64_t packed =
        (uint64_t{sample_rate} << 44) | (uint64_t{0} << 41) | (uint64_t{15} << 36) | (total_samples & 0xfffffffffULL);
    for (int i = 7; i >= 0; --i) {
        out.push_back(static_cast<char>((packed >> (8 * i)) & 0xff));
    }
    out += std::string(16, '\0');  // MD5
    return out;
}

// The checksums of a FLAC frame: CRC-8 (polynomial 0x07) over its header, CRC-16 (0x8005) over
// the whole frame.
inline uint16_t flac_crc(const std::string& bytes, int width, uint16_t polynomial) {
    const uint16_t top = static_cast<uint16_t>(1u << (width - 1));
    const uint16_t mask = static_cast<uint16_t>((1u << width) - 1);
    uint16_t crc = 0;
    for (const char c : bytes) {
        crc = static_cast<uint16_t>(crc ^ (static_cast<uint8_t>(c) << (width - 8)));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>(((crc & top) ? (crc << 1) ^ polynomial : crc << 1) & mask);
        }
    }
    return crc;
}

// A valid FLAC file of mono 16-bit silence at `sample_rate` (8, 16, 22.05, 24, 32, 44.1 or 48 kHz)
// made only of constant blocks of 65,535 samples, each a frame of about 14 bytes: `samples` of
// audio in a few bytes per block. STREAMINFO states `claimed_samples` (by default the samples the
// frames hold).
inline std::string flac_silence(uint64_t samples, std::optional<uint64_t> claimed_samples = std::nullopt,
                                uint32_t sample_rate = 16000) {
    constexpr uint32_t k_block = 65535;
    // The frame header's codes for the common rates.
    constexpr std::pair<uint32_t, uint8_t> k_rate_codes[] = {{8000, 4},  {16000, 5}, {22050, 6}, {24000, 7},
                                                             {32000, 8}, {44100, 9}, {48000, 10}};
    uint8_t rate_code = 0;
    for (const auto& [rate, code] : k_rate_codes) {
        rate_code = rate == sample_rate ? code : rate_code;
    }
    std::string out = flac_stream_info(sample_rate, k_block, claimed_samples.value_or(samples));
    for (uint64_t frame = 0; frame * k_block < samples; ++frame) {
        const uint32_t block = static_cast<uint32_t>(std::min<uint64_t>(k_block, samples - frame * k_block));
        // Sync code, fixed block size; block size in 16 bits at the end of the header, the rate's
        // code; mono, 16 bits per sample.
        std::string header("\xff\xf8\x70\x08", 4);
        header[2] = static_cast<char>(0x70 | rate_code);
        // The frame number, coded like UTF-8.
        if (frame < 0x80) {
            header.push_back(static_cast<char>(frame));
        } else if (frame < 0x800) {
            header.push_back(static_cast<char>(0xc0 | (frame >> 6)));
            header.push_back(static_cast<char>(0x80 | (frame & 0x3f)));
        } else {
            header.push_back(static_cast<char>(0xe0 | (frame >> 12)));
            header.push_back(static_cast<char>(0x80 | ((frame >> 6) & 0x3f)));
            header.push_back(static_cast<char>(0x80 | (frame & 0x3f)));
        }
        header.push_back(static_cast<char>((block - 1) >> 8));
        header.push_back(static_cast<char>((block - 1) & 0xff));
        header.push_back(static_cast<char>(flac_crc(header, 8, 0x07)));
        // One constant subframe of the value 0.
        std::string frame_bytes = header + std::string(3, '\0');
        const uint16_t crc16 = flac_crc(frame_bytes, 16, 0x8005);
        frame_bytes.push_back(static_cast<char>(crc16 >> 8));
        frame_bytes.push_back(static_cast<char>(crc16 & 0xff));
        out += frame_bytes;
    }
    return out;
}

// An MP3 stream of `frames` copies of the first frame of `mp3`: a constant-bit-rate file without
// tags, an info frame, padding or a bit reservoir, so that every frame stands alone and has the
// size of the first (found where its header comes again).
inline std::string mp3_repeated(const std::string& mp3, uint64_t frames) {
    const size_t size = mp3.find(mp3.substr(0, 4), 1);
    if (mp3.size() < 4 || size == std::string::npos) {
        return {};
    }
    std::string out;
    out.reserve(size * frames);
    for (uint64_t i = 0; i < frames; ++i) {
        out.append(mp3, 0, size);
    }
    return out;
}

// An Ogg file whose last page states `granule` as its granule position (for Vorbis, the samples
// up to the end of that page: the stream's length as the decoder reads it), its checksum made
// anew (CRC-32, polynomial 0x04c11db7, over the page with the checksum field zero).
inline std::string ogg_with_last_granule(std::string ogg, uint64_t granule) {
    size_t last = ogg.rfind("OggS");
    if (last == std::string::npos || ogg.size() - last < 27) {
        return ogg;
    }
    for (int i = 0; i < 8; ++i) {
        ogg[last + 6 + i] = static_cast<char>((granule >> (8 * i)) & 0xff);
    }
    set_u32le(ogg, last + 22, 0);
    uint32_t crc = 0;
    for (size_t at = last; at < ogg.size(); ++at) {
        crc ^= static_cast<uint32_t>(static_cast<uint8_t>(ogg[at])) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
        }
    }
    set_u32le(ogg, last + 22, crc);
    return ogg;
}

// The offset of the Vorbis comment header's vendor length in an Ogg Vorbis file (made by ffmpeg:
// the identification header alone on the first page, the comment header first on the second).
inline size_t vorbis_vendor_length_at(const std::string& ogg) {
    const auto page_end = [&](size_t at) {
        const size_t segments = static_cast<uint8_t>(ogg[at + 26]);
        size_t end = at + 27 + segments;
        for (size_t s = 0; s < segments; ++s) {
            end += static_cast<uint8_t>(ogg[at + 27 + s]);
        }
        return end;
    };
    const size_t second = page_end(0);
    const size_t body = second + 27 + static_cast<uint8_t>(ogg[second + 26]);
    return body + 7;  // past 0x03 "vorbis"
}

// An Ogg Vorbis file (made by ffmpeg: the comment header and the setup header share the second
// page) whose setup header now starts with one sparse codebook of 2^24 - 1 entries, the first of
// them with a code length of 32, which no codebook may have: the decoder fails there, after it
// has set aside one byte per entry for the code lengths.
inline std::string vorbis_with_broken_setup_header(std::string ogg) {
    const size_t second = [&] {
        const size_t segments = static_cast<uint8_t>(ogg[26]);
        size_t end = 27 + segments;
        for (size_t s = 0; s < segments; ++s) {
            end += static_cast<uint8_t>(ogg[27 + s]);
        }
        return end;
    }();
    // The comment header ends with the first segment shorter than 255 bytes.
    const size_t segments = static_cast<uint8_t>(ogg[second + 26]);
    size_t setup = second + 27 + segments;
    for (size_t s = 0; s < segments; ++s) {
        const uint8_t size = static_cast<uint8_t>(ogg[second + 27 + s]);
        setup += size;
        if (size < 255) {
            break;
        }
    }
    // Past 0x05 "vorbis", packed from the lowest bit up: 0 (one codebook), the sync pattern
    // 0x564342, 1 dimension, 0xffffff entries, not ordered, sparse, the first entry present with
    // a length field of 31 (length 32).
    const std::string codebook("\x00\x42\x43\x56\x01\x00\xff\xff\xff\xfe", 10);
    ogg.replace(setup + 7, codebook.size(), codebook);
    return ogg;
}

// An MS-ADPCM WAV (made by sox) whose second block names the predictor `predictor`; the standard
// table has seven.
inline std::string msadpcm_with_predictor(std::string wav, uint8_t predictor) {
    const size_t fmt = riff_chunk_data(wav, "fmt ");
    const size_t data = riff_chunk_data(wav, "data");
    const uint16_t block_align = static_cast<uint16_t>(static_cast<uint8_t>(wav[fmt + 12]) |
                                                       static_cast<uint8_t>(wav[fmt + 13]) << 8);
    wav[data + block_align] = static_cast<char>(predictor);
    return wav;
}

}  // namespace qw::test::engine
