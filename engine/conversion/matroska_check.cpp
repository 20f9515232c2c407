// Matroska and WebM: EBML elements, each an id and a size of variable length (a size of all ones:
// unknown, up to the end of its parent), then the data. The Segment holds Info (the timecode
// scale and the duration) and Tracks (per track its type and, for audio, the sampling frequency
// and channel count) before or between its Clusters.
#include <bit>
#include <cstring>

#include "audio/byte_reading.h"
#include "conversion/container_checks.h"

namespace {

constexpr uint32_t k_segment = 0x18538067;
constexpr uint32_t k_info = 0x1549A966;
constexpr uint32_t k_timecode_scale = 0x2AD7B1;
constexpr uint32_t k_duration = 0x4489;
constexpr uint32_t k_tracks = 0x1654AE6B;
constexpr uint32_t k_track_entry = 0xAE;
constexpr uint32_t k_track_type = 0x83;
constexpr uint32_t k_audio = 0xE1;
constexpr uint32_t k_sampling_frequency = 0xB5;
constexpr uint32_t k_output_sampling_frequency = 0x78B5;
constexpr uint32_t k_channels = 0x9F;
constexpr uint32_t k_cluster = 0x1F43B675;
constexpr uint64_t k_audio_track = 2;
constexpr uint64_t k_default_timecode_scale = 1'000'000;  // nanoseconds
constexpr long double k_default_sampling_frequency = 8000;

struct Element {
    uint32_t id;
    std::string_view data;  // cut at the end of its parent
    bool unknown_size;
    size_t end;  // offset in the parent just past the element
};

// The element at `at` of `parent`; nullopt when its id or size cannot be read.
std::optional<Element> element_at(std::string_view parent, size_t at) {
    const auto first = read_be(parent, at, 1);
    if (!first || *first == 0) {
        return std::nullopt;
    }
    const size_t id_length = static_cast<size_t>(std::countl_zero(static_cast<uint8_t>(*first))) + 1;
    const auto id = read_be(parent, at, id_length);
    const auto size_first = read_be(parent, at + id_length, 1);
    if (id_length > 4 || !id || !size_first || *size_first == 0) {
        return std::nullopt;
    }
    const size_t size_length = static_cast<size_t>(std::countl_zero(static_cast<uint8_t>(*size_first))) + 1;
    const auto raw = read_be(parent, at + id_length, size_length);
    if (!raw) {
        return std::nullopt;
    }
    const uint64_t value_bits = size_length * 7;
    const uint64_t size = *raw & ((uint64_t{1} << value_bits) - 1);
    const bool unknown = size == (uint64_t{1} << value_bits) - 1;
    const size_t data = at + id_length + size_length;
    const std::string_view content = slice(parent, data, unknown ? std::string_view::npos : size);
    return Element{static_cast<uint32_t>(*id), content, unknown, data + content.size()};
}

// Calls `visit` for each child of `parent` until it returns false or a child cannot be read.
template <typename Visit>
void for_each_child(std::string_view parent, Visit visit) {
    size_t at = 0;
    while (const auto child = element_at(parent, at)) {
        if (!visit(*child) || child->end <= at) {
            return;
        }
        at = child->end;
    }
}

std::optional<uint64_t> unsigned_value(const Element& element) {
    if (element.unknown_size || element.data.size() > 8) {
        return std::nullopt;
    }
    return element.data.empty() ? 0 : read_be(element.data, 0, element.data.size());
}

std::optional<long double> float_value(const Element& element) {
    const auto raw = unsigned_value(element);
    if (!raw || (element.data.size() != 4 && element.data.size() != 8 && !element.data.empty())) {
        return std::nullopt;
    }
    if (element.data.size() == 4) {
        float value = 0;
        const auto bits = static_cast<uint32_t>(*raw);
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    double value = 0;
    std::memcpy(&value, &*raw, sizeof value);
    return value;
}

ContainerCheck check_audio_track(std::string_view entry) {
    std::optional<uint64_t> type;
    ContainerCheck checked;
    std::string_view audio;
    for_each_child(entry, [&](const Element& child) {
        if (child.id == k_track_type) {
            type = unsigned_value(child);
            if (!type) {
                checked = unreadable("a Matroska track type that cannot be read");
            }
        } else if (child.id == k_audio) {
            audio = child.data;
        }
        return checked.has_value();
    });
    if (!checked || type != k_audio_track) {
        return checked;
    }
    long double rate = k_default_sampling_frequency;
    uint64_t channels = 1;
    for_each_child(audio, [&](const Element& child) {
        if (child.id == k_sampling_frequency || child.id == k_output_sampling_frequency) {
            const auto value = float_value(child);
            checked = value ? declared_rate(*value) : unreadable("a Matroska sampling frequency that cannot be read");
            rate = value.value_or(rate);
        } else if (child.id == k_channels) {
            const auto value = unsigned_value(child);
            checked = value ? declared_channels(*value) : unreadable("a Matroska channel count that cannot be read");
            channels = value.value_or(channels);
        }
        return checked.has_value();
    });
    if (!checked) {
        return checked;
    }
    if (auto format = declared_channels(channels); !format) {
        return format;
    }
    return declared_rate(rate);
}

ContainerCheck check_tracks(std::string_view tracks) {
    ContainerCheck checked;
    for_each_child(tracks, [&](const Element& child) {
        if (child.id == k_track_entry) {
            checked = check_audio_track(child.data);
        }
        return checked.has_value();
    });
    return checked;
}

// A live stream states no duration: the converter's bound on what it writes decides.
ContainerCheck check_info(std::string_view info) {
    uint64_t scale = k_default_timecode_scale;
    std::optional<long double> duration;
    ContainerCheck checked;
    for_each_child(info, [&](const Element& child) {
        if (child.id == k_timecode_scale) {
            const auto value = unsigned_value(child);
            if (!value || *value == 0) {
                checked = unreadable("a Matroska timecode scale that cannot be read");
            }
            scale = value.value_or(scale);
        } else if (child.id == k_duration) {
            duration = float_value(child);
            if (!duration) {
                checked = unreadable("a Matroska duration that cannot be read");
            }
        }
        return checked.has_value();
    });
    if (!checked || !duration) {
        return checked;
    }
    return declared_length(*duration * static_cast<long double>(scale), 1e9L);
}

}  // namespace

ContainerCheck check_matroska(std::string_view bytes) {
    std::optional<Element> segment;
    for_each_child(bytes, [&](const Element& child) {
        if (child.id == k_segment) {
            segment = child;
        }
        return !segment;
    });
    if (!segment) {
        return unreadable("no Matroska segment");
    }
    // Clusters of unknown size cannot be skipped: what follows them stays unseen.
    ContainerCheck checked;
    bool have_tracks = false;
    for_each_child(segment->data, [&](const Element& child) {
        if (child.id == k_info) {
            checked = check_info(child.data);
        } else if (child.id == k_tracks) {
            checked = check_tracks(child.data);
            have_tracks = true;
        }
        return checked.has_value() && !(child.id == k_cluster && child.unknown_size);
    });
    if (checked && !have_tracks) {
        return unreadable("no Matroska track list before the first cluster of unknown size");
    }
    return checked;
}
