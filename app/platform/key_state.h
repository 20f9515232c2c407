// The keyboard as the push-to-talk poller sees it: which keys are down right now, asked by
// Windows virtual-key code (the codes the key table is written in). The backend maps them to its
// own keys. One KeyState belongs to one thread (it holds a display connection of its own); only
// end_waits may be called from another.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace qw::platform {

// Where a key reader takes the keyboard from.
enum class KeyReading {
    // The system's key events, kept in memory as they arrive, so a refresh asks nothing and
    // waits for nothing. Where the system cannot deliver them the reader asks on each refresh.
    FromKeyEvents,
    // One question to the system per refresh.
    AskEachRefresh,
};

struct KeyReaderOptions {
    KeyReading reading = KeyReading::FromKeyEvents;
    // How often a reader that keeps the key events checks itself against the system all the
    // same while a key is down (one question each time), so that a release it never got leaves
    // a key stuck for at most this long.
    std::chrono::milliseconds check_interval = std::chrono::seconds(1);
};

class KeyState {
public:
    virtual ~KeyState() = default;
    // Brings the keyboard up to date; the queries below answer from this snapshot. A key that
    // went down and up again since the last refresh reads as up. False when the keyboard cannot
    // be read (the connection is gone); every key then counts as up.
    [[nodiscard]] virtual bool refresh() = 0;
    // Whether the key with this virtual-key code is down. The keys of this process's own paste
    // (send_ctrl_v) count as up here and are no chord below.
    [[nodiscard]] virtual bool is_down(std::uint32_t virtual_key) const = 0;
    // Whether any key at all is down.
    [[nodiscard]] virtual bool any_down() const = 0;
    // Whether any key is down that is neither `virtual_key` nor one of `exempt` (a chord).
    [[nodiscard]] virtual bool other_key_down(std::uint32_t virtual_key,
                                              std::span<const std::uint32_t> exempt) const = 0;
    // The way this reader works: AskEachRefresh when key events were asked for and the system
    // cannot deliver them.
    [[nodiscard]] virtual KeyReading reading() const = 0;

    // Sleeps until the system has news of the keyboard, until `timeout` has passed or until
    // end_waits is called, whichever comes first. A refresh right after a wait that ended with
    // no news and no key down asks the system nothing.
    virtual void wait(std::chrono::milliseconds timeout) = 0;
    // Ends the current wait and makes every later one return at once (for a thread being
    // stopped). Any thread.
    virtual void end_waits() = 0;
};

// A key reader on a display connection of its own (DISPLAY of the environment).
[[nodiscard]] std::expected<std::unique_ptr<KeyState>, std::string> open_key_state(
    const KeyReaderOptions& options = {});

}  // namespace qw::platform
