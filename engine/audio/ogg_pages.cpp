/*
 * Reads Ogg pages and gathers one packet from them, treating every stated size as a claim: the
 * segment table must fit before a page is returned, and packet bytes are sliced, so a short body
 * ends the packet incomplete.
 */
#include "audio/ogg_pages.h"

#include "audio/byte_reading.h"

std::optional<OggPage> ogg_page_at(std::string_view bytes, size_t at) {
    const auto segments = read_le(bytes, at + 26, 1);
    // A successful read of the segment count means at + 27 fits, so the subtraction cannot wrap,
    // and every fixed field read below lies before it.
    if (slice(bytes, at, 4) != "OggS" || !segments || bytes.size() - (at + 27) < *segments) {
        return std::nullopt;
    }
    const size_t body = at + 27 + *segments;
    OggPage page{at + 27,
                 *segments,
                 body,
                 body,
                 static_cast<uint8_t>(bytes[at + 5]),
                 *read_le(bytes, at + 6, 8),
                 static_cast<uint32_t>(*read_le(bytes, at + 14, 4))};
    for (size_t s = 0; s < page.segments; ++s) {
        page.end += static_cast<uint8_t>(bytes[page.segment_sizes + s]);
    }
    return page;
}

OggPacket ogg_packet_at(std::string_view bytes, size_t at) {
    OggPacket packet;
    while (const auto page = ogg_page_at(bytes, at)) {
        size_t body = page->body;
        for (size_t s = 0; s < page->segments; ++s) {
            const size_t size = static_cast<uint8_t>(bytes[page->segment_sizes + s]);
            const std::string_view segment = slice(bytes, body, size);
            packet.data.append(segment);
            body += size;
            // The slice came back short, so the bytes ran out mid-segment and the packet stays
            // incomplete.
            if (segment.size() < size) {
                return packet;
            }
            // A segment under 255 bytes ends the packet: sizes 255, 255, 10 make one 520-byte
            // packet.
            if (size < 255) {
                packet.complete = true;
                return packet;
            }
        }
        at = page->end;
    }
    return packet;
}
