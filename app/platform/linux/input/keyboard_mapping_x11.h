// Which keycodes carry the keys the poller asks for, by Windows virtual-key code, under the
// keyboard mapping the server has now.
#pragma once

#include <X11/Xlib.h>

#include <bitset>
#include <cstdint>
#include <unordered_map>

namespace qw::platform {

using KeycodeSet = std::bitset<256>;

// The keys the server has down now, for all keyboards together (XQueryKeymap: one round trip).
[[nodiscard]] KeycodeSet keys_down_now(Display* display);

class KeyboardMapping {
public:
    // Reads the current mapping and asks the server to report changes to it on this connection.
    explicit KeyboardMapping(Display* display);

    // Whether the event announces a new mapping; Xlib's own tables are updated from it.
    // The caller then rebuilds (once for a run of such events).
    [[nodiscard]] bool announces_change(XEvent& event) const;
    void rebuild();

    [[nodiscard]] KeycodeSet keycodes(std::uint32_t virtual_key) const;

private:
    Display* display_;
    int xkb_event_base_ = -1;
    std::unordered_map<std::uint32_t, KeycodeSet> by_virtual_key_;
};

}  // namespace qw::platform
