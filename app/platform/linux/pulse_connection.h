// A short connection of our own to the session's PulseAudio server, for the question the audio
// backends ask before they let the audio library near it: does a server answer at all.
//
// The audio library keeps a PulseAudio context (about 20 KB) each time its connection fails, so
// with no server a key pressed again and again would grow the process without bound; it is
// therefore only asked to connect to a server that has just answered here. This connection is
// always freed. libpulse is loaded at run time, as the audio library does; where it is not
// installed no server answers. Each connection belongs to the thread that opened it.
#pragma once

#include <memory>

namespace qw::platform {

class PulseConnection {
public:
    // A connection to the server the session names, or null when none answers. Does not start
    // a server. Blocks while a server accepts the connection but does not answer yet.
    [[nodiscard]] static std::unique_ptr<PulseConnection> open();
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

private:
    struct Handles;
    explicit PulseConnection(std::unique_ptr<Handles> handles);
    std::unique_ptr<Handles> handles_;
};

}  // namespace qw::platform
