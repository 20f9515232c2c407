#include "core/dictation/insertion.h"

#include <thread>

#include "platform/input_injection.h"

namespace qw {

void set_clipboard_text(std::string_view text)
{
    (void)platform::set_clipboard_text(text);
}

void paste_text(std::string_view text)
{
    paste_text(text, platform::ClipboardSaveLimits{});
}

void paste_text(std::string_view text, const platform::ClipboardSaveLimits& limits)
{
    // A clipboard nobody can read leaves the list empty, and the paste goes on all the same.
    std::vector<platform::ClipboardEntry> saved = platform::save_clipboard(limits);
    (void)platform::set_clipboard_text(text);
    std::this_thread::sleep_for(PASTE_SETTLE_DELAY);
    (void)platform::send_ctrl_v();
    // The focused application reads the clipboard after the key presses; give it time first.
    std::this_thread::sleep_for(PASTE_RESTORE_DELAY);
    if (!saved.empty())
        (void)platform::restore_clipboard(std::move(saved));
}

}  // namespace qw
