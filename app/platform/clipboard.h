// The desktop clipboard as the insertion needs it: save whatever the current owner offers,
// put text on it, and put the saved content back. Every call may come from any thread; the
// work runs on the UI thread (started on demand), and the caller waits with a deadline, so an
// owner that never answers costs at most the answer time-outs below.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qw::platform {

// One saved representation of the clipboard content.
struct ClipboardEntry {
    std::string target;  // what it is offered as (a MIME type or X atom name)
    std::string type;    // the type the owner answered with
    int format = 8;      // bits per item as the owner answered (8, 16 or 32)
    std::string data;    // the bytes as received
};

struct ClipboardSaveLimits {
    std::size_t min_bytes = 1;
    std::size_t max_bytes = 268'435'455;  // one byte less than 256 MiB
    // The owner must list its targets within this time, else nothing is saved. As long as a
    // target may take: on a busy machine the owner (and our own UI thread) answers late, and a
    // shorter wait would lose the user's clipboard to the pasted text.
    std::chrono::milliseconds targets_timeout{2000};
    // Each target must arrive within this time; after the first that does not, saving stops.
    std::chrono::milliseconds data_timeout{2000};
};

// One wait of a save for an answer of the clipboard's owner, on the steady clock.
struct ClipboardWait {
    std::string target;  // the target asked for; empty for the list of targets
    std::chrono::steady_clock::time_point waited_from;
    std::chrono::steady_clock::time_point deadline;  // waited_from plus the limit for this answer
    std::chrono::steady_clock::time_point ended;     // when the answer came or the wait gave up
    bool answered = false;
};

// How a save went, as its own clock saw it: the limits it was given and each wait for the
// owner in order. A save that gave up stopped at its last wait, whose deadline had passed.
struct ClipboardSaveRecord {
    ClipboardSaveLimits limits;
    std::vector<ClipboardWait> waits;  // the list of targets first, then one per target asked for
    bool gave_up = false;              // true: the owner did not answer in time
};

// Every target the owner offers, in its order, as bytes; targets that are protocol requests or
// resource handles, that fail, or whose size lies outside the limits are left out. Empty when
// the clipboard has no owner or the owner does not answer.
[[nodiscard]] std::vector<ClipboardEntry> save_clipboard(const ClipboardSaveLimits& limits = {});

// The record of the last save in this process that got as far as asking the owner; nullopt
// before any did.
[[nodiscard]] std::optional<ClipboardSaveRecord> last_clipboard_save();

// The text as the clipboard's text targets (UTF-8, CR LF turned into LF). False when there is
// no UI thread (no display).
bool set_clipboard_text(std::string_view utf8);

// Offers the saved entries again (nothing happens for an empty list).
bool restore_clipboard(std::vector<ClipboardEntry> entries);

}  // namespace qw::platform
