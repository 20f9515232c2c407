#include "clipboard_probe.h"

#include <sstream>
#include <thread>

namespace qw::test {

using namespace std::chrono_literals;

std::optional<std::string> read_clipboard(const std::string& target, std::chrono::milliseconds deadline)
{
    Child xclip({"xclip", "-o", "-selection", "clipboard", "-t", target});
    if (xclip.wait(deadline) != 0)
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
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until && child_->running()) {
        if (std::filesystem::exists(ready)) {
            ok_ = true;
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
}

ClipboardOwner::~ClipboardOwner() = default;  // the Child kills the helper by its PID

}  // namespace qw::test
