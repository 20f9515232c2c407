// A GoogleTest environment that gives a whole test program one Xvfb display.
// GTK stays on the display it opened first, so the tests of one program must share it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>

#include "test_support.h"
#include "x_server.h"

namespace qw::test {

class SharedDisplay : public ::testing::Environment {
public:
    // before_close runs before the server goes: GTK ends the process when its display vanishes
    // under a running loop, so the program's UI loop must be stopped first.
    explicit SharedDisplay(std::function<bool()> before_close) : before_close_(std::move(before_close)) {}

    void SetUp() override
    {
        server_ = std::make_unique<XServer>();
        ASSERT_TRUE(server_->ok()) << server_->error();
        ::setenv("DISPLAY", server_->display().c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        // The toolkit of this process keeps its caches and settings, and starts a session bus of
        // its own, under its home: one of the test's, not the runner's.
        home_ = std::make_unique<TempDir>();
        for (const auto& [name, value] : home_environment(home_->path()))
            ::setenv(name.c_str(), value.c_str(), 1);
    }

    void TearDown() override
    {
        if (before_close_)
            EXPECT_TRUE(before_close_());
        server_.reset();
        home_.reset();
    }

private:
    std::function<bool()> before_close_;
    std::unique_ptr<XServer> server_;
    std::unique_ptr<TempDir> home_;
};

}  // namespace qw::test
