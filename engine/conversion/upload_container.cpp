#include "conversion/upload_container.h"

#include <cstddef>
#include <cstdint>

namespace {

uint8_t byte_at(std::string_view bytes, size_t at) {
    return at < bytes.size() ? static_cast<uint8_t>(bytes[at]) : 0;
}

bool has_at(std::string_view bytes, size_t at, std::string_view magic) {
    return at <= bytes.size() && bytes.substr(at, magic.size()) == magic;
}

// An MPEG audio frame header: 11 set sync bits, then the version and the layer. Layer bits 00
// are reserved in MPEG audio and mark an AAC ADTS header instead.
std::optional<std::string_view> mpeg_audio(std::string_view bytes, size_t at) {
    if (byte_at(bytes, at) != 0xff || (byte_at(bytes, at + 1) & 0xe0) != 0xe0 || at + 4 > bytes.size()) {
        return std::nullopt;
    }
    const uint8_t second = byte_at(bytes, at + 1);
    if ((second & 0xf6) == 0xf0) {
        return "aac";
    }
    if ((second & 0x06) != 0 && (second & 0x18) != 0x08) {  // a layer, and a known version
        return "mp3";
    }
    return std::nullopt;
}

// An MPEG transport stream: 188-byte packets, each starting with 0x47.
bool mpeg_transport_stream(std::string_view bytes) {
    constexpr size_t k_packet = 188;
    constexpr size_t k_packets_looked_at = 3;
    if (bytes.size() < k_packet * k_packets_looked_at) {
        return false;
    }
    for (size_t i = 0; i < k_packets_looked_at; ++i) {
        if (byte_at(bytes, i * k_packet) != 0x47) {
            return false;
        }
    }
    return true;
}

// A container recognised by the bytes it starts with and, for the kinds of RIFF, IFF and
// QuickTime files, the bytes naming its kind further on.
struct Signature {
    std::string_view start;
    size_t kind_at;
    std::string_view kind;
    std::string_view demuxer;
};

constexpr Signature k_signatures[] = {
    {"RIFF", 8, "WAVE", "wav"},
    {"RIFX", 8, "WAVE", "wav"},
    {"RF64", 8, "WAVE", "wav"},
    {"RIFF", 8, "AVI ", "avi"},
    {"fLaC", 0, "", "flac"},
    {"OggS", 0, "", "ogg"},
    {"", 4, "ftyp", "mov"},
    {"", 4, "moov", "mov"},
    {"", 4, "mdat", "mov"},
    {"", 4, "wide", "mov"},
    {"", 4, "free", "mov"},
    {"\x1a\x45\xdf\xa3", 0, "", "matroska"},
    {"FORM", 8, "AIFF", "aiff"},
    {"FORM", 8, "AIFC", "aiff"},
    {"caff", 0, "", "caf"},
    {"#!AMR", 0, "", "amr"},
    {std::string_view("\x30\x26\xb2\x75\x8e\x66\xcf\x11\xa6\xd9\x00\xaa\x00\x62\xce\x6c", 16), 0, "", "asf"},
    {".snd", 0, "", "au"},
    {"FLV\x01", 0, "", "flv"},
    {std::string_view("\x00\x00\x01\xba", 4), 0, "", "mpeg"},
};

}  // namespace

// "ID3", version (2 bytes), flags, then the size in four 7-bit bytes, not counting the 10-byte
// header nor a 10-byte footer (flag 0x10).
size_t past_id3_tags(std::string_view bytes) {
    size_t at = 0;
    while (has_at(bytes, at, "ID3") && bytes.size() - at >= 10) {
        uint32_t size = 0;
        for (size_t i = 6; i < 10; ++i) {
            const uint8_t b = byte_at(bytes, at + i);
            if ((b & 0x80) != 0) {
                return at;
            }
            size = (size << 7) | b;
        }
        at += 10 + size + ((byte_at(bytes, at + 5) & 0x10) != 0 ? 10 : 0);
    }
    return at;
}

std::optional<std::string_view> upload_container(std::string_view bytes) {
    const size_t at = past_id3_tags(bytes);
    if (at > 0) {
        // Behind tags only what such tags are made for.
        if (has_at(bytes, at, "fLaC")) {
            return "flac";
        }
        return mpeg_audio(bytes, at);
    }

    for (const Signature& signature : k_signatures) {
        if (has_at(bytes, 0, signature.start) && has_at(bytes, signature.kind_at, signature.kind)) {
            return signature.demuxer;
        }
    }
    if (mpeg_transport_stream(bytes)) {
        return "mpegts";
    }
    return mpeg_audio(bytes, 0);
}
