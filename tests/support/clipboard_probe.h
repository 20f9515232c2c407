// Looking at and owning the X11 CLIPBOARD from outside the program under test: through xclip
// and qw-test-clipboard-owner, each a process of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace qw::test {

// The bytes of one clipboard target as another program reads them; nullopt when the clipboard
// has no owner or the owner lacks the target.
std::optional<std::string> read_clipboard(const std::string& target);

// The targets the current owner lists (TARGETS), in its order.
std::vector<std::string> clipboard_targets();

// (target name, bytes) in the order they are offered.
using ClipboardTargets = std::vector<std::pair<std::string, std::string>>;

// qw-test-clipboard-owner holding the clipboard until destroyed (killed by PID).
class ClipboardOwner {
public:
    // Offers each target; with `silent` it owns the clipboard and never answers.
    explicit ClipboardOwner(const ClipboardTargets& targets, bool silent = false);
    ~ClipboardOwner();
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;
    // True once the helper owns the clipboard.
    bool ok() const { return ok_; }

private:
    TempDir folder_;
    std::unique_ptr<Child> child_;
    bool ok_ = false;
};

}  // namespace qw::test
