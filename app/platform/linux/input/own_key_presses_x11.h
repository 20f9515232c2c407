// The keys this process sends itself (the paste's Ctrl+V), so the key reader can tell them from
// the user's. Seen down by a poll that falls between their press and their release, the paste's
// V would otherwise count as the user's chord (and throw away the recording of a user who holds
// the push-to-talk key for the next dictation), and its Ctrl, when that is the push-to-talk key,
// would start a recording. Any thread.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <initializer_list>

#include "platform/linux/input/keyboard_mapping_x11.h"

namespace qw::platform::own_keys {

// Brackets the sending of `keycodes`; the sender calls ended() once the server has taken them.
void sending(std::initializer_list<KeyCode> keycodes);
void ended();

// Of `went_down` (keys a reader has just seen go down), those that may be our own: keys we send,
// while we send them or shortly after (the server may write our answer before the reader's
// events).
[[nodiscard]] KeycodeSet ours_among(const KeycodeSet& went_down);

// Whether a send is under way, and how many have begun so far: a reader that asks the server
// while none runs, and sees the count unchanged afterwards, has an answer with all of our
// releases in it.
[[nodiscard]] bool sending_now();
[[nodiscard]] std::uint64_t sends_begun();

}  // namespace qw::platform::own_keys
