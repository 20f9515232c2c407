// AAC in ADTS frames and AMR: streams of frames without a file header, each frame stating its
// size, so their length is found by walking the frames' headers without decoding them. The walk
// ends at the first byte that starts no frame; what follows (the converter may find more frames
// after garbage) is left to the converter's bound on what it writes.
#include "audio/byte_reading.h"
#include "conversion/container_checks.h"
#include "conversion/upload_container.h"

namespace {

constexpr uint64_t k_adts_rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
constexpr uint64_t k_aac_frame_samples = 1024;
constexpr size_t k_adts_header_bytes = 7;

// Bytes after the table-of-contents byte of each AMR frame type; the rest carry no speech.
constexpr size_t k_amr_nb_frame_bytes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, 6, 5, 5, 0, 0, 0, 0};
constexpr size_t k_amr_wb_frame_bytes[16] = {17, 23, 32, 36, 40, 46, 50, 58, 60, 5, 0, 0, 0, 0, 0, 0};
constexpr long double k_amr_frames_per_second = 50;

}  // namespace

// An ADTS header: 12 sync bits, version, layer (00), protection; the profile (2 bits), the rate
// index (4 bits), a private bit and the channel configuration (3 bits: 0 states it in the
// stream); the frame length (13 bits, header included) and the count of raw data blocks less one
// (2 bits), each block 1024 samples.
ContainerCheck check_adts(std::string_view bytes) {
    size_t at = past_id3_tags(bytes);
    const auto first = read_be(bytes, at, k_adts_header_bytes);
    if (!first) {
        return unreadable("an ADTS header cut short");
    }
    const auto rate_index = static_cast<size_t>((*first >> 34) & 0xf);
    const uint64_t channel_configuration = (*first >> 30) & 0x7;
    if (rate_index >= std::size(k_adts_rates)) {
        return unreadable("ADTS sample rate index " + std::to_string(rate_index));
    }
    const uint64_t rate = k_adts_rates[rate_index];
    if (auto checked = declared_format(channel_configuration == 0 ? 1 : channel_configuration, rate); !checked) {
        return checked;
    }
    uint64_t blocks = 0;
    while (const auto header = read_be(bytes, at, k_adts_header_bytes)) {
        const uint64_t frame_length = (*header >> 13) & 0x1fff;
        if ((*header >> 44) != 0xfff || ((*header >> 41) & 0x3) != 0 || frame_length < k_adts_header_bytes) {
            break;
        }
        blocks += (*header & 0x3) + 1;
        at += frame_length;
    }
    return declared_length(static_cast<long double>(blocks * k_aac_frame_samples), static_cast<long double>(rate));
}

// "#!AMR\n" (narrow band, 8 kHz) or "#!AMR-WB\n" (wide band, 16 kHz), then frames of 20 ms: a
// table-of-contents byte whose bits 3 to 6 give the frame type, then the frame's bytes.
ContainerCheck check_amr(std::string_view bytes) {
    const bool wide = bytes.starts_with("#!AMR-WB\n");
    if (!wide && !bytes.starts_with("#!AMR\n")) {
        return {};  // multichannel AMR: the converter does not read it
    }
    const auto& frame_bytes = wide ? k_amr_wb_frame_bytes : k_amr_nb_frame_bytes;
    uint64_t frames = 0;
    for (size_t at = wide ? 9 : 6; at < bytes.size(); ++frames) {
        at += 1 + frame_bytes[(static_cast<uint8_t>(bytes[at]) >> 3) & 0xf];
    }
    return declared_length(static_cast<long double>(frames), k_amr_frames_per_second);
}
