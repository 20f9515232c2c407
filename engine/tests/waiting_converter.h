// A stand-in for the converter, first on the engine's search path, for tests of what happens while
// a conversion waits: asked for two output channels (a request with "diarize" true), it writes
// the start of its output and then waits without using the processor (it opens a FIFO nobody
// writes to) until it is ended; every other call, the engine's start-up check included, is
// handed to the real ffmpeg, conversions after `before_conversion` (shell commands; "$$" is the
// process that becomes ffmpeg). A real converter that waits is what an upload
// naming a FIFO made of ffmpeg; no upload can do that any more, so the waiting one is a stand-in.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace qw::test::engine {

class WaitingConverter {
public:
    explicit WaitingConverter(const std::string& before_conversion = "") {
        const std::filesystem::path fifo = dir_ / "nobody-writes";
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const std::string real = real_ffmpeg();
        EXPECT_FALSE(real.empty()) << "ffmpeg is not on the search path";
        write_file(dir_ / "ffmpeg",
                   "#!/bin/sh\n"
                   "previous=\n"
                   "for argument; do\n"
                   "  [ \"$previous\" = -ac ] && channels=$argument\n"
                   "  previous=$argument\n"
                   "done\n"
                   "if [ \"$channels\" = 2 ]; then\n"
                   "  printf RIFF >> \"${previous#file:}\"\n"
                   "  read -r nothing < '" + fifo.string() + "'\n"
                   "  exit 1\n"
                   "fi\n"
                   "if [ \"$1\" != -version ]; then :\n" + before_conversion + "\nfi\n"
                   "exec '" + real + "' \"$@\"\n");
        std::filesystem::permissions(dir_ / "ffmpeg", std::filesystem::perms::owner_all);
    }

    // The engine's environment: the stand-in's folder first on the search path.
    std::map<std::string, std::string> env() const {
        const char* search_path = std::getenv("PATH");
        return {{"PATH", dir_.path().string() + ":" + (search_path != nullptr ? search_path : "/usr/bin:/bin")}};
    }

private:
    static std::string real_ffmpeg() {
        const char* search_path = std::getenv("PATH");
        std::string_view rest = search_path != nullptr ? search_path : "/usr/bin:/bin";
        while (!rest.empty()) {
            const size_t colon = rest.find(':');
            const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / "ffmpeg";
            if (!rest.substr(0, colon).empty() && ::access(candidate.c_str(), X_OK) == 0) {
                return candidate.string();
            }
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
        return {};
    }

    TempDir dir_;
};

}  // namespace qw::test::engine
