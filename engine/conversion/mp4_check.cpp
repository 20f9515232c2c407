// MP4, M4A, 3GP and QuickTime: boxes of a 32-bit size (1: a 64-bit size follows the type; 0: up
// to the end of the parent) and a four-byte type. The movie box holds per track the media header
// (time scale and duration), the handler ("soun" for audio) and the sample descriptions, whose
// audio entries state the channel count and sample rate.
#include <cmath>
#include <cstring>

#include "audio/byte_reading.h"
#include "conversion/container_checks.h"

namespace {

struct Box {
    std::string_view type;
    std::string_view data;  // cut at the end of its parent
    size_t end;             // offset in the parent just past the box
};

std::optional<Box> box_at(std::string_view parent, size_t at) {
    const auto size32 = read_be(parent, at, 4);
    const std::string_view type = slice(parent, at + 4, 4);
    if (!size32 || type.size() < 4) {
        return std::nullopt;
    }
    uint64_t size = *size32;
    size_t header = 8;
    if (size == 1) {
        const auto size64 = read_be(parent, at + 8, 8);
        if (!size64) {
            return std::nullopt;
        }
        size = *size64;
        header = 16;
    } else if (size == 0) {
        size = parent.size() - at;
    }
    if (size < header) {
        return std::nullopt;
    }
    const std::string_view data = slice(parent, at + header, size - header);
    return Box{type, data, at + header + data.size()};
}

// The first child of `parent` of the type, or nothing.
std::optional<Box> child_box(std::string_view parent, std::string_view type) {
    size_t at = 0;
    while (const auto box = box_at(parent, at)) {
        if (box->type == type) {
            return box;
        }
        at = box->end;
    }
    return std::nullopt;
}

// Follows a path of first children ("mdia/minf/stbl"), or nothing.
std::optional<std::string_view> descend(std::string_view parent, std::initializer_list<std::string_view> path) {
    for (const std::string_view type : path) {
        const auto box = child_box(parent, type);
        if (!box) {
            return std::nullopt;
        }
        parent = box->data;
    }
    return parent;
}

// A full box's time scale and duration: version (8 bits) and flags (24 bits), then creation and
// modification times, the time scale (32 bits) and the duration, the times and duration 32 bits
// wide in version 0 and 64 in version 1. A duration of all ones is unknown.
struct Timing {
    uint64_t scale;
    std::optional<uint64_t> duration;
};

std::optional<Timing> timing(std::string_view header) {
    const auto version = read_be(header, 0, 1);
    if (!version || *version > 1) {
        return std::nullopt;
    }
    const size_t width = *version == 1 ? 8 : 4;
    const auto scale = read_be(header, 4 + 2 * width, 4);
    const auto duration = read_be(header, 8 + 2 * width, width);
    if (!scale || !duration) {
        return std::nullopt;
    }
    const bool unknown = *duration == (width == 8 ? UINT64_MAX : uint64_t{0xffffffff});
    return Timing{*scale, unknown ? std::nullopt : duration};
}

double double_at(std::string_view bytes, size_t at) {
    const auto raw = read_be(bytes, at, 8);
    double value = 0;
    if (raw) {
        std::memcpy(&value, &*raw, sizeof value);
    }
    return raw ? value : NAN;
}

// The first sample description of an audio track: version/flags and entry count (32 bits each),
// then the entry box: 6 reserved bytes, the data reference (16 bits), the sound description's
// version (16 bits), revision and vendor, channels (16 bits), sample size, compression id and
// packet size (16 bits each) and the rate (16.16 fixed point; 0 when over 65535 Hz: then the
// media time scale). Version 2 states the rate as a 64-bit float and the channels in 32 bits
// after 4 more bytes.
ContainerCheck check_audio_track(std::string_view track) {
    const auto media = descend(track, {"mdia"});
    const auto media_header = media ? child_box(*media, "mdhd") : std::nullopt;
    const auto track_timing = media_header ? timing(media_header->data) : std::nullopt;
    const auto table = media ? descend(*media, {"minf", "stbl", "stsd"}) : std::nullopt;
    const auto entry = table ? box_at(*table, 8) : std::nullopt;
    if (!track_timing || !entry) {
        return unreadable("an MP4 audio track without a readable media header or sample description");
    }
    const std::string_view description = entry->data;
    const auto version = read_be(description, 8, 2);
    const auto channels16 = read_be(description, 16, 2);
    const auto rate_fixed = read_be(description, 24, 4);
    if (!version || !channels16 || !rate_fixed) {
        return unreadable("an MP4 sample description cut short");
    }
    long double rate = static_cast<long double>(*rate_fixed >> 16);
    std::optional<uint64_t> channels = channels16;
    if (*version == 2) {
        rate = double_at(description, 32);
        channels = read_be(description, 40, 4);
    } else if (rate == 0) {
        rate = static_cast<long double>(track_timing->scale);
    }
    if (!channels) {
        return unreadable("an MP4 sample description cut short");
    }
    if (auto checked = declared_channels(*channels); !checked) {
        return checked;
    }
    if (auto checked = declared_rate(rate); !checked) {
        return checked;
    }
    if (!track_timing->duration) {
        return {};
    }
    return declared_length(static_cast<long double>(*track_timing->duration),
                           static_cast<long double>(track_timing->scale));
}

// A fragmented movie states its length in the movie extends header (version, flags, then the
// duration in the movie's time scale, 32 or 64 bits); its tracks' headers state none.
ContainerCheck check_fragments(std::string_view movie) {
    const auto movie_header = child_box(movie, "mvhd");
    const auto extends = descend(movie, {"mvex", "mehd"});
    const auto movie_timing = movie_header ? timing(movie_header->data) : std::nullopt;
    if (!extends) {
        return {};
    }
    const auto version = read_be(*extends, 0, 1);
    const auto duration = version ? read_be(*extends, 4, *version == 1 ? 8 : 4) : std::nullopt;
    if (!movie_timing || !duration) {
        return unreadable("an MP4 fragment duration that cannot be read");
    }
    return declared_length(static_cast<long double>(*duration), static_cast<long double>(movie_timing->scale));
}

}  // namespace

ContainerCheck check_mp4(std::string_view bytes) {
    const auto movie = child_box(bytes, "moov");
    if (!movie) {
        return unreadable("no MP4 movie box");
    }
    size_t at = 0;
    while (const auto box = box_at(movie->data, at)) {
        at = box->end;
        if (box->type != "trak") {
            continue;
        }
        const auto handler = descend(box->data, {"mdia", "hdlr"});
        if (!handler || slice(*handler, 8, 4) != "soun") {
            continue;
        }
        if (auto checked = check_audio_track(box->data); !checked) {
            return checked;
        }
    }
    return check_fragments(movie->data);
}
