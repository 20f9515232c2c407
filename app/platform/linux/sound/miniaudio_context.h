// The audio library's context for one microphone open or one sound: a fresh one each time, so
// a sound server that has started or restarted since is found by the next use.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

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

// ma_device_init, with the device's own thread (the one that runs its data callback) named
// `thread_name`. The library makes that thread inside the call, and a new thread starts with the
// name of the thread that made it, so the calling thread wears the name for the call.
[[nodiscard]] ma_result init_named_device(MiniaudioContext& context, const ma_device_config& config, ma_device& device,
                                          std::string_view thread_name);

}  // namespace qw::platform
