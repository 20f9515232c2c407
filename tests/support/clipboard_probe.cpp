/*
 * Runs the clipboard helpers as separate processes. read_clipboard starts xclip to print one
 * target, and clipboard_targets splits the TARGETS listing it returns into names. ClipboardOwner
 * writes each target's bytes to a numbered file in its own folder and starts
 * qw-test-clipboard-owner on those files.
 */
#include "clipboard_probe.h"

#include <sstream>

namespace qw::test {

std::optional<std::string> read_clipboard(const std::string& target)
{
    Child xclip({"xclip", "-o", "-selection", "clipboard", "-t", target});
    // Any nonzero exit from xclip is taken as no owner or a missing target.
    if (xclip.wait() != 0)
        return std::nullopt;
    return xclip.stdout_text();
}

std::vector<std::string> clipboard_targets()
{
    std::vector<std::string> targets;
    const auto listing = read_clipboard("TARGETS");
    if (!listing)
        return targets;
    std::istringstream lines(*listing);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            targets.push_back(line);
    return targets;
}

ClipboardOwner::ClipboardOwner(const ClipboardTargets& targets, bool silent)
{
    const auto ready = folder_ / "ready";
    std::vector<std::string> argv{(bin_dir() / "qw-test-clipboard-owner").string(), ready.string()};
    if (silent)
        argv.push_back("--silent");
    int index = 0;
    for (const auto& [name, bytes] : targets) {
        const auto file = folder_ / ("target-" + std::to_string(index++));
        write_file(file, bytes);
        argv.insert(argv.end(), {"--target", name, file.string()});
    }
    child_ = std::make_unique<Child>(argv);
    // The wait ends when the ready file appears or the helper exits; the second exists check makes
    // an exit without the file count as false.
    ok_ = eventually([&] { return std::filesystem::exists(ready) || !child_->running(); }) &&
          std::filesystem::exists(ready);
}

ClipboardOwner::~ClipboardOwner() = default;  // the Child kills the helper by its PID

}  // namespace qw::test
