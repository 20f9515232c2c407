// A private X server for tests: Xvfb on a display number it picks itself (so test programs
// running in parallel never collide), ready when the constructor returns, killed by PID at the end.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "test_support.h"

namespace qw::test {

class XServer {
public:
    explicit XServer(const std::string& screen = "1280x1024x24");
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // False when Xvfb did not come up in time; error() says why.
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // ":N"
    const std::string& display() const { return display_; }
    // The server process (benchmarks watch its CPU use); -1 when it never started.
    pid_t pid() const { return xvfb_ ? xvfb_->pid() : -1; }
    // The environment a client of this server needs (DISPLAY).
    std::map<std::string, std::string> env() const { return {{"DISPLAY", display_}}; }

private:
    std::unique_ptr<Child> xvfb_;
    std::string display_;
    std::string error_;
    bool ok_ = false;
};

}  // namespace qw::test
