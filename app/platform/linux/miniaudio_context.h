// The audio library's context for one microphone open or one sound: a fresh one each time, so
// a sound server that has started or restarted since is found by the next use.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <miniaudio.h>

namespace qw::platform {

struct MiniaudioContext {
    ma_context context{};
    bool initialised = false;
    ~MiniaudioContext();
};

// Whether the library may try PulseAudio: only when a server has just answered (see
// pulse_connection.h), because each of its failed attempts leaks.
enum class PulseAudio { Try, Skip };

// Only real sound systems (PulseAudio, ALSA, JACK): the library's silent stand-in device would
// pass for a microphone. Never starts a sound server.
[[nodiscard]] std::expected<std::shared_ptr<MiniaudioContext>, std::string> new_miniaudio_context(PulseAudio pulse);

}  // namespace qw::platform
