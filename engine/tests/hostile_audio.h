// Audio files an attacker would send, made from scratch or from valid files made by sox and
// ffmpeg: headers the audio library cannot take, lengths that run past their data, bodies that
// hold less than their headers promise. Shared by the audio-reading, header-check, hostile-request
// and fuzz tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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
// (4096-sample blocks, one channel, 16 bits, 16,000 samples), and no audio frames.
inline std::string flac_stream_info(uint32_t sample_rate) {
    std::string out = "fLaC";
    out += std::string("\x80\x00\x00\x22", 4);  // last metadata block, STREAMINFO, 34 bytes
    out += std::string("\x10\x00\x10\x00", 4);  // block sizes
    out += std::string(6, '\0');                  // frame sizes unknown
    const uint64_t packed = (uint64_t{sample_rate} << 44) | (uint64_t{0} << 41) | (uint64_t{15} << 36) | 16000;
    for (int i = 7; i >= 0; --i) {
        out.push_back(static_cast<char>((packed >> (8 * i)) & 0xff));
    }
    out += std::string(16, '\0');  // MD5
    return out;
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
