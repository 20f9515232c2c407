// The focused application of the paste tests: the test entry window (entry_window.cpp) as a
// child process, with a text entry that reports what it holds. Extra arguments go to the window,
// e.g. "--clipboard-text" TEXT to own the clipboard before the paste. Its toolkit keeps its
// caches and settings under a home in the window's folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace qw::test {

class FocusedEntry {
public:
    explicit FocusedEntry(std::vector<std::string> extra_args = {})
        : child_(arguments(folder_.path(), std::move(extra_args)),
                 Child::Options{.env = home_environment(folder_.path() / "home")})
    {
        ready_ = eventually([&] { return std::filesystem::exists(folder_ / "ready"); });
    }
    bool ready() const { return ready_; }
    std::string text() const { return read_file(folder_ / "entry.txt"); }

private:
    static std::vector<std::string> arguments(const std::filesystem::path& folder, std::vector<std::string> extra)
    {
        std::vector<std::string> args = {(bin_dir() / "qw-test-entry-window").string(), folder.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    TempDir folder_;
    Child child_;
    bool ready_ = false;
};

}  // namespace qw::test
