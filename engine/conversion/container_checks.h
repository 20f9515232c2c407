// The checks of what an upload's container declares about its audio, one per container family,
// and the pieces they share. Every check reads the bytes as claims: offsets and sizes that run
// past the bytes are cut at their end, nested parts are walked to a fixed depth, and a value that
// should be there and cannot be read refuses the upload. No shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "audio/audio_reading.h"

// Why an upload is refused: `error` is the answer's kind, `reason` says what the header declares.
struct ContainerRefusal {
    AudioReadError error;
    std::string reason;
};
using ContainerCheck = std::expected<void, ContainerRefusal>;

// A declared value that should be there and cannot be read.
[[nodiscard]] ContainerCheck unreadable(std::string reason);

// The channel count and sample rate a stream declares, within the audio library's limits.
[[nodiscard]] ContainerCheck declared_format(uint64_t channels, uint64_t sample_rate);
[[nodiscard]] ContainerCheck declared_rate(long double sample_rate);
[[nodiscard]] ContainerCheck declared_channels(uint64_t channels);

// A declared length of `units` at `per_second` units a second, within the engine's bound.
[[nodiscard]] ContainerCheck declared_length(long double units, long double per_second);

// Sun AU; AIFF and AIFC; Apple CAF (pcm_container_checks.cpp).
[[nodiscard]] ContainerCheck check_au(std::string_view bytes);
[[nodiscard]] ContainerCheck check_aiff(std::string_view bytes);
[[nodiscard]] ContainerCheck check_caf(std::string_view bytes);
// Matroska and WebM (matroska_check.cpp).
[[nodiscard]] ContainerCheck check_matroska(std::string_view bytes);
// MP4, M4A, 3GP and QuickTime (mp4_check.cpp).
[[nodiscard]] ContainerCheck check_mp4(std::string_view bytes);
// Ogg Opus, FLAC and Speex streams (ogg_stream_check.cpp).
[[nodiscard]] ContainerCheck check_ogg_streams(std::string_view bytes);
// AVI (avi_check.cpp); ASF, WMA and WMV (asf_check.cpp).
[[nodiscard]] ContainerCheck check_avi(std::string_view bytes);
[[nodiscard]] ContainerCheck check_asf(std::string_view bytes);
// AAC in ADTS frames; AMR (frame_stream_checks.cpp).
[[nodiscard]] ContainerCheck check_adts(std::string_view bytes);
[[nodiscard]] ContainerCheck check_amr(std::string_view bytes);
