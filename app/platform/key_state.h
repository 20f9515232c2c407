// The keyboard as the push-to-talk poller sees it: which keys are down right now, asked by
// Windows virtual-key code (the codes the key table is written in). The backend maps them to its
// own keys. One KeyState belongs to one thread (it holds a display connection of its own).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace qw::platform {

class KeyState {
public:
    virtual ~KeyState() = default;
    // Reads the whole keyboard once; the queries below answer from this snapshot. False when the
    // keyboard cannot be read; every key then counts as up.
    [[nodiscard]] virtual bool refresh() = 0;
    // Whether the key with this virtual-key code is down.
    [[nodiscard]] virtual bool is_down(std::uint32_t virtual_key) const = 0;
    // Whether any key is down that is neither `virtual_key` nor one of `exempt` (a chord).
    [[nodiscard]] virtual bool other_key_down(std::uint32_t virtual_key,
                                              std::span<const std::uint32_t> exempt) const = 0;
};

// A key reader on a display connection of its own (DISPLAY of the environment).
[[nodiscard]] std::expected<std::unique_ptr<KeyState>, std::string> open_key_state();

}  // namespace qw::platform
