// The keys this process sends itself (the paste's Ctrl+V), so the key reader can tell them from
// the user's. The paste may come while the user holds the push-to-talk key for the next
// dictation; its V, seen down by a poll that falls between its press and its release, would
// otherwise count as the user's chord and throw that recording away. Any thread.
#pragma once

#include <X11/Xlib.h>

#include <initializer_list>

#include "keyboard_mapping_x11.h"

namespace qw::platform::own_keys {

// Brackets the sending of `keycodes`; the sender calls ended() once the server has taken them.
void sending(std::initializer_list<KeyCode> keycodes);
void ended();

// Of `went_down` (keys a reader has just seen go down), those that may be our own: keys we send,
// while we send them or shortly after (the server may write our answer before the reader's
// events).
[[nodiscard]] KeycodeSet ours_among(const KeycodeSet& went_down);

}  // namespace qw::platform::own_keys
