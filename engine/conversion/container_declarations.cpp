#include "conversion/container_declarations.h"

#include <cstdio>

#include "conversion/container_checks.h"

namespace {

// WAV, FLAC, Ogg Vorbis and MP3 are checked by the engine's own decoder (check_audio_data).
// FLV and MPEG program and transport streams state neither a length nor, in a header, their
// streams' formats: they are left to the converter's bound.
ContainerCheck check_container(std::string_view bytes, std::string_view demuxer) {
    if (demuxer == "au") {
        return check_au(bytes);
    }
    if (demuxer == "aiff") {
        return check_aiff(bytes);
    }
    if (demuxer == "caf") {
        return check_caf(bytes);
    }
    if (demuxer == "matroska") {
        return check_matroska(bytes);
    }
    if (demuxer == "mov") {
        return check_mp4(bytes);
    }
    if (demuxer == "ogg") {
        return check_ogg_streams(bytes);
    }
    if (demuxer == "avi") {
        return check_avi(bytes);
    }
    if (demuxer == "asf") {
        return check_asf(bytes);
    }
    if (demuxer == "aac") {
        return check_adts(bytes);
    }
    if (demuxer == "amr") {
        return check_amr(bytes);
    }
    return {};
}

}  // namespace

std::expected<void, AudioReadError> check_container_declarations(std::string_view bytes, std::string_view demuxer) {
    const auto checked = check_container(bytes, demuxer);
    if (!checked) {
        std::fprintf(stderr, "error: the container's declarations are refused: %s%s\n", checked.error().reason.c_str(),
                     checked.error().error == AudioReadError::TooLong ? ", more than 8 hours" : "");
        return std::unexpected(checked.error().error);
    }
    return {};
}
