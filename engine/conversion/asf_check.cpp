// ASF (WMA, WMV): a header object of objects, each a 16-byte GUID and a 64-bit little-endian
// size. The file properties object states the play duration (100 ns units, the preroll in ms
// included) unless the file is a broadcast; each stream properties object states its type and,
// for audio, a WAVEFORMATEX with the channel count and the sample rate.
#include "audio/byte_reading.h"
#include "conversion/container_checks.h"

namespace {

const std::string_view k_file_properties("\xa1\xdc\xab\x8c\x47\xa9\xcf\x11\x8e\xe4\x00\xc0\x0c\x20\x53\x65", 16);
const std::string_view k_stream_properties("\x91\x07\xdc\xb7\xb7\xa9\xcf\x11\x8e\xe6\x00\xc0\x0c\x20\x53\x65", 16);
const std::string_view k_audio_media("\x40\x9e\x69\xf8\x4d\x5b\xcf\x11\xa8\xfd\x00\x80\x5f\x5c\x44\x2b", 16);
constexpr size_t k_object_header = 24;
constexpr size_t k_first_header_object = 30;
constexpr uint64_t k_broadcast = 0x01;

ContainerCheck check_file_properties(std::string_view object) {
    const auto duration = read_le(object, 64, 8);
    const auto preroll_ms = read_le(object, 80, 8);
    const auto flags = read_le(object, 88, 4);
    if (!duration || !preroll_ms || !flags) {
        return unreadable("ASF file properties cut short");
    }
    if ((*flags & k_broadcast) != 0) {
        return {};
    }
    const long double seconds =
        static_cast<long double>(*duration) / 1e7L - static_cast<long double>(*preroll_ms) / 1e3L;
    return declared_length(seconds < 0 ? 0 : seconds, 1);
}

// The stream type, error correction type, time offset, the type-specific data's length (32
// bits) and more, then the type-specific data at 78.
ContainerCheck check_stream_properties(std::string_view object) {
    if (slice(object, k_object_header, 16) != k_audio_media) {
        return {};
    }
    const auto channels = read_le(object, 78 + 2, 2);
    const auto rate = read_le(object, 78 + 4, 4);
    if (!channels || !rate) {
        return unreadable("ASF audio stream properties cut short");
    }
    return declared_format(*channels, *rate);
}

}  // namespace

ContainerCheck check_asf(std::string_view bytes) {
    const auto header_size = read_le(bytes, 16, 8);
    if (!header_size) {
        return unreadable("an ASF header cut short");
    }
    const std::string_view header = slice(bytes, 0, *header_size);
    bool have_file_properties = false;
    size_t at = k_first_header_object;
    while (const auto size = read_le(header, at + 16, 8)) {
        if (*size < k_object_header) {
            return unreadable("an ASF header object smaller than its header");
        }
        const std::string_view object = slice(header, at, *size);
        const std::string_view guid = slice(object, 0, 16);
        ContainerCheck checked;
        if (guid == k_file_properties) {
            checked = check_file_properties(object);
            have_file_properties = true;
        } else if (guid == k_stream_properties) {
            checked = check_stream_properties(object);
        }
        if (!checked) {
            return checked;
        }
        at = *size > header.size() - at ? header.size() : at + *size;
    }
    if (!have_file_properties) {
        return unreadable("no ASF file properties");
    }
    return {};
}
