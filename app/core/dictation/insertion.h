// Putting text at the caret of whatever application has the focus: through the clipboard and a
// synthetic Ctrl+V, with the user's clipboard saved before and put back afterwards. Silent: no
// step reports a failure or logs. Called on the dictation worker thread or a page-message thread.
#pragma once

#include <chrono>
#include <string_view>

#include "platform/clipboard.h"

namespace qw {

inline constexpr std::chrono::milliseconds PASTE_SETTLE_DELAY{60};    // text set -> key presses
inline constexpr std::chrono::milliseconds PASTE_RESTORE_DELAY{600};  // key presses -> restore

// Replaces the clipboard content by the text (also the empty text).
void set_clipboard_text(std::string_view text);

// Saves the clipboard, sets the text, presses Ctrl+V, waits, restores what was saved.
// Takes at least 660 ms. With nothing saved, the text stays on the clipboard.
void paste_text(std::string_view text);
void paste_text(std::string_view text, const platform::ClipboardSaveLimits& limits);

}  // namespace qw
