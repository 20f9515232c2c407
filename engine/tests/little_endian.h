// Little-endian integers written into and read from byte strings, for building and damaging
// test files.
#pragma once

#include <cstdint>
#include <string>

namespace qw::test::engine {

inline void put_u16le(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

inline void put_u32le(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
}

inline void set_u32le(std::string& bytes, size_t at, uint32_t v) {
    std::string encoded;
    put_u32le(encoded, v);
    bytes.replace(at, 4, encoded);
}

inline uint32_t get_u32le(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    }
    return v;
}

}  // namespace qw::test::engine
