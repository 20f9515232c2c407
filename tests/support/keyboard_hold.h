// Keys held on the X server's own keyboard device, as a user holds them on a real keyboard. The
// application and xdotool send their keys through the server's XTest keyboard, a device of its
// own; the core keyboard, the one key readers and XQueryKeymap see, merges the two.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qw::test {

class KeyboardHold {
public:
    // Presses the keys (X keysym names such as "Control_L") on the display (":N"), in order; held
    // until destroyed. ok() says whether the server took all of them.
    KeyboardHold(const std::string& display, const std::vector<std::string>& keysyms);
    ~KeyboardHold();  // lets go of them
    KeyboardHold(const KeyboardHold&) = delete;
    KeyboardHold& operator=(const KeyboardHold&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Whether the core keyboard has every held key down (XQueryKeymap): false once anything has
    // let go of one of them, though this hold has not.
    bool all_down() const;

private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
    std::vector<unsigned char> keycodes_;
    std::string error_;
};

}  // namespace qw::test
