// A short connection of our own to the session's PulseAudio server, for the two questions the
// audio backends ask before they let the audio library near it: does a server answer at all,
// and which source is the default.
//
// The audio library keeps a PulseAudio context (about 20 KB) each time its connection fails, so
// with no server a key pressed again and again would grow the process without bound; it is
// therefore only asked to connect to a server that has just answered here. This connection is
// always freed. libpulse is loaded at run time, as the audio library does; where it is not
// installed no server answers. Each connection belongs to the thread that opened it.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace qw::platform {

struct PulseSource {
    std::string name;      // the server's name for it (not the description the desktop shows)
    bool monitor = false;  // it records what a sink (the speakers) plays
};

class PulseConnection {
public:
    // A connection to the server the session names, or null when none answers. Does not start
    // a server. Blocks while a server accepts the connection but does not answer yet.
    [[nodiscard]] static std::unique_ptr<PulseConnection> open();
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // The server's default source; nullopt when it has none or the question fails.
    [[nodiscard]] std::optional<PulseSource> default_source();

private:
    struct Handles;
    explicit PulseConnection(std::unique_ptr<Handles> handles);
    std::unique_ptr<Handles> handles_;
};

}  // namespace qw::platform
