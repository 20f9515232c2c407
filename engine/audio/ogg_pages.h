// Pages and packets of an Ogg stream, read from bytes whose sizes are claims: every read stays
// within the bytes. No shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// An Ogg page: "OggS", version, flags, granule position (8 bytes), stream serial, page number,
// checksum (4 bytes each), the segment count, the segment sizes, then the segments.
struct OggPage {
    size_t segment_sizes;  // offset of the segment-size table
    size_t segments;       // number of segments
    size_t body;           // offset of the first segment
    size_t end;            // offset just past the last segment (may lie past the bytes' end)
    uint8_t flags;         // 0x02: first page of its stream
    uint64_t granule;      // all ones: no packet ends on this page
    uint32_t serial;
};

// The page at `at`; nullopt when no page starts there or its segment table is cut short.
[[nodiscard]] std::optional<OggPage> ogg_page_at(std::string_view bytes, size_t at);

// The packet that begins with the first segment of the page at `at`, continued on the pages that
// follow as long as its segments are full (255 bytes), as the Vorbis decoder reads its header
// packets. `complete` is false when the bytes end first.
struct OggPacket {
    std::string data;
    bool complete = false;
};

[[nodiscard]] OggPacket ogg_packet_at(std::string_view bytes, size_t at);
