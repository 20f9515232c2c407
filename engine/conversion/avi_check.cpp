// AVI: RIFF chunks of a four-byte id, a 32-bit little-endian size and the data padded to an even
// length. The "hdrl" list holds one "strl" list per stream: its header ("strh": the stream type,
// and its length in units of scale / rate seconds) and its format ("strf": for audio a
// WAVEFORMATEX with the channel count and the sample rate).
#include "audio/byte_reading.h"
#include "conversion/container_checks.h"

namespace {

struct Chunk {
    std::string_view id;
    std::string_view data;  // cut at the end of its parent
    size_t end;
};

std::optional<Chunk> chunk_at(std::string_view parent, size_t at) {
    const auto size = read_le(parent, at + 4, 4);
    if (!size) {
        return std::nullopt;
    }
    const std::string_view data = slice(parent, at + 8, *size);
    return Chunk{slice(parent, at, 4), data, at + 8 + *size + (*size & 1)};
}

// The first chunk of the id in `parent`, or the first list of the type when `id` is "LIST".
std::optional<std::string_view> first_chunk(std::string_view parent, std::string_view id, std::string_view list = {}) {
    size_t at = 0;
    while (const auto chunk = chunk_at(parent, at)) {
        if (chunk->id == id && (list.empty() || slice(chunk->data, 0, 4) == list)) {
            return list.empty() ? chunk->data : slice(chunk->data, 4);
        }
        at = chunk->end;
    }
    return std::nullopt;
}

ContainerCheck check_stream(std::string_view stream_list) {
    const auto header = first_chunk(stream_list, "strh");
    if (!header || slice(*header, 0, 4) != "auds") {
        return {};
    }
    const auto scale = read_le(*header, 20, 4);
    const auto rate = read_le(*header, 24, 4);
    const auto length = read_le(*header, 32, 4);
    const auto format = first_chunk(stream_list, "strf");
    const auto channels = format ? read_le(*format, 2, 2) : std::nullopt;
    const auto sample_rate = format ? read_le(*format, 4, 4) : std::nullopt;
    if (!scale || !rate || !length || !channels || !sample_rate) {
        return unreadable("an AVI audio stream header cut short");
    }
    if (auto checked = declared_format(*channels, *sample_rate); !checked) {
        return checked;
    }
    return declared_length(static_cast<long double>(*length) * static_cast<long double>(*scale),
                           static_cast<long double>(*rate));
}

}  // namespace

ContainerCheck check_avi(std::string_view bytes) {
    const auto header_list = first_chunk(slice(bytes, 12), "LIST", "hdrl");
    if (!header_list) {
        return unreadable("no AVI header list");
    }
    size_t at = 0;
    while (const auto chunk = chunk_at(*header_list, at)) {
        if (chunk->id == "LIST" && slice(chunk->data, 0, 4) == "strl") {
            if (auto checked = check_stream(slice(chunk->data, 4)); !checked) {
                return checked;
            }
        }
        at = chunk->end;
    }
    return {};
}
