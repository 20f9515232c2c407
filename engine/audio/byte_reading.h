// Bounds-checked reads of the integers in a file's header: a header's offsets and sizes are
// claims, so every read says whether the bytes were there. No shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

enum class Endian { Little, Big };

// The unsigned integer of `width` bytes (at most 8) at `at`; nullopt when the bytes end first.
inline std::optional<uint64_t> read_uint(std::string_view bytes, size_t at, size_t width, Endian endian) {
    if (width > 8 || at > bytes.size() || bytes.size() - at < width) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        const auto byte = static_cast<uint8_t>(bytes[at + (endian == Endian::Little ? width - 1 - i : i)]);
        value = (value << 8) | byte;
    }
    return value;
}

inline std::optional<uint64_t> read_be(std::string_view bytes, size_t at, size_t width) {
    return read_uint(bytes, at, width, Endian::Big);
}

inline std::optional<uint64_t> read_le(std::string_view bytes, size_t at, size_t width) {
    return read_uint(bytes, at, width, Endian::Little);
}

// Like substr, but empty instead of throwing when `at` lies past the end.
inline std::string_view slice(std::string_view bytes, size_t at, size_t length = std::string_view::npos) {
    return at > bytes.size() ? std::string_view{} : bytes.substr(at, length);
}
