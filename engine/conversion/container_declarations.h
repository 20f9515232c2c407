// Reads what an upload's container declares about its audio (channels, sample rate, length)
// before the converter (--convert) decodes it, for the containers the engine's own decoder does
// not read, and refuses what the direct path would refuse: more than 254 channels, a rate outside
// 8 to 384 kHz, more than eight hours, or declarations that should be there and cannot be read.
// A container that lies about its length is left to the converter's bound on what it writes, as
// is one whose length cannot be told without decoding. No shared state.
#pragma once

#include <expected>
#include <string_view>

#include "audio/audio_reading.h"

// Checks `bytes`, read by the converter as `demuxer` (see upload_container.h). Fails after one
// message on standard error.
[[nodiscard]] std::expected<void, AudioReadError> check_container_declarations(std::string_view bytes,
                                                                               std::string_view demuxer);
