// Asynchronous playback of WAV images held in memory, on the default output device.
// Callable from any thread; never blocks the caller and never reports a failure: a sound that
// cannot be played stays silent. A new sound replaces the one still playing.
#pragma once

#include <cstdint>
#include <span>

namespace qw::platform {

// The image is not copied: it must stay valid for the life of the process (the cue images
// are process-wide constants).
void play_wav_async(std::span<const std::uint8_t> image);

}  // namespace qw::platform
