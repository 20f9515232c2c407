// Names the container of an upload from its first bytes, for the converter (--convert). Only
// audio and video containers that hold their media in the file itself are named: the converter
// is told to read exactly that one, so an upload can never make it open another file or an
// address (a playlist, a concatenation list, a session description). No shared state.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// The converter's demuxer name for the container the bytes begin with (after any ID3v2 tags):
// WAV (RIFF, RIFX, RF64), FLAC, Ogg, MP3, AAC (ADTS), MP4/M4A/3GP/QuickTime, Matroska/WebM,
// AIFF, CAF, AMR, ASF/WMA, AVI, Sun AU, FLV, MPEG program and transport streams. nullopt for
// anything else.
[[nodiscard]] std::optional<std::string_view> upload_container(std::string_view bytes);

// The offset just past the ID3v2 tags the bytes begin with, as MP3, AAC and FLAC data may: 0
// without tags.
[[nodiscard]] size_t past_id3_tags(std::string_view bytes);
