// Display connections the platform layer opens for itself (GTK keeps its own), from DISPLAY of
// the environment.
#pragma once

#include <X11/Xlib.h>

#include <expected>
#include <memory>
#include <string>

namespace qw::platform {

// A new connection; the error names the display it could not reach.
[[nodiscard]] std::expected<Display*, std::string> open_own_display();

// A connection whose loss is a state, not the end of the process (Xlib's default on a broken
// connection is exit). Once lost, Xlib's calls on it return at once with nothing. Used and
// destroyed on one thread.
class LossTolerantDisplay {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<LossTolerantDisplay>, std::string> open();
    ~LossTolerantDisplay();
    LossTolerantDisplay(const LossTolerantDisplay&) = delete;
    LossTolerantDisplay& operator=(const LossTolerantDisplay&) = delete;

    Display* get() const { return display_; }
    // The server went away or dropped this connection.
    bool lost() const { return lost_; }

private:
    explicit LossTolerantDisplay(Display* display);

    Display* display_;
    bool lost_ = false;  // set by Xlib's exit handler, on the thread that uses the connection
};

}  // namespace qw::platform
