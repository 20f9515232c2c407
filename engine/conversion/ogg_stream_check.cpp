// Ogg Opus, FLAC and Speex: each stream's first packet states its channels (and, but for Opus,
// its sample rate); the granule position of its last page is the stream's length in samples
// (for Opus at 48 kHz, after the pre-skip). Vorbis streams are checked by the audio library's own
// decoder, which counts the frames the stream really holds.
#include <algorithm>
#include <map>

#include "audio/byte_reading.h"
#include "audio/ogg_pages.h"
#include "conversion/container_checks.h"

namespace {

constexpr uint64_t k_no_granule = UINT64_MAX;
constexpr uint64_t k_opus_granule_rate = 48000;

struct Stream {
    uint64_t granule_rate = 0;
    uint64_t pre_skip = 0;
    uint64_t last_granule = 0;
};

// The stream a first packet opens: its format checked, or nothing for kinds not checked here.
// OpusHead: version, channels (8 bits), pre-skip (16 bits). "\x7fFLAC", version, header count,
// "fLaC", then the STREAMINFO block as in a FLAC file. Speex: the rate (32 bits) at 36 and the
// channel count (32 bits) at 48.
std::expected<std::optional<Stream>, ContainerRefusal> stream_from(std::string_view packet) {
    if (packet.starts_with("OpusHead")) {
        const auto channels = read_le(packet, 9, 1);
        const auto pre_skip = read_le(packet, 10, 2);
        if (!channels || !pre_skip) {
            return std::unexpected(unreadable("an Opus header cut short").error());
        }
        if (auto checked = declared_channels(*channels); !checked) {
            return std::unexpected(checked.error());
        }
        return Stream{k_opus_granule_rate, *pre_skip};
    }
    std::optional<uint64_t> channels;
    std::optional<uint64_t> rate;
    if (packet.starts_with("\x7f" "FLAC")) {
        const auto packed = read_be(packet, 27, 3);
        if (slice(packet, 9, 4) != "fLaC" || !packed) {
            return std::unexpected(unreadable("an Ogg FLAC header cut short").error());
        }
        rate = *packed >> 4;
        channels = ((*packed >> 1) & 0x7) + 1;
    } else if (packet.starts_with("Speex   ")) {
        rate = read_le(packet, 36, 4);
        channels = read_le(packet, 48, 4);
    } else {
        return std::nullopt;
    }
    if (!rate || !channels) {
        return std::unexpected(unreadable("an Ogg stream header cut short").error());
    }
    if (auto checked = declared_format(*channels, *rate); !checked) {
        return std::unexpected(checked.error());
    }
    return Stream{*rate, 0};
}

}  // namespace

// Every page is looked at, from the start: a page that cannot be read is passed over to the next
// "OggS", as the converter resynchronises.
ContainerCheck check_ogg_streams(std::string_view bytes) {
    std::map<uint32_t, Stream> streams;
    size_t at = 0;
    while (at < bytes.size()) {
        const auto page = ogg_page_at(bytes, at);
        if (!page) {
            at = bytes.find("OggS", at + 1);
            continue;
        }
        if ((page->flags & 0x02) != 0 && !streams.contains(page->serial)) {
            // The header packets looked at are short and alone on the first page: read from that
            // page only, so that each page is read once, whatever its segments claim.
            auto stream = stream_from(slice(bytes, page->body, page->end - page->body));
            if (!stream) {
                return std::unexpected(stream.error());
            }
            if (*stream) {
                streams.emplace(page->serial, **stream);
            }
        }
        if (const auto stream = streams.find(page->serial); stream != streams.end() && page->granule != k_no_granule) {
            stream->second.last_granule = std::max(stream->second.last_granule, page->granule);
        }
        at = page->end;
    }
    for (const auto& [serial, stream] : streams) {
        const uint64_t samples = stream.last_granule - std::min(stream.last_granule, stream.pre_skip);
        if (auto checked =
                declared_length(static_cast<long double>(samples), static_cast<long double>(stream.granule_rate));
            !checked) {
            return checked;
        }
    }
    return {};
}
