// A test program's one desktop (Xvfb, openbox, xcompmgr, trayer) with a UI thread on it; GTK
// stays on the display it opened first, so every test of the program shares it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "desktop.h"
#include "platform/page_windows.h"
#include "platform/ui_thread.h"

namespace qw::platform {

class DesktopEnvironment : public ::testing::Environment {
public:
    // before_ui runs once the desktop is up, before the UI thread starts.
    explicit DesktopEnvironment(std::function<void()> before_ui = {}) : before_ui_(std::move(before_ui)) {}

    void SetUp() override
    {
        desktop_ = std::make_unique<test::Desktop>();
        ASSERT_TRUE(desktop_->ok()) << desktop_->error();
        ::setenv("DISPLAY", desktop_->display().c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        // The toolkit and the browser engine of this process keep their caches and settings, and
        // start a session bus of their own, under its home: one of the test's, not the runner's.
        home_ = std::make_unique<test::TempDir>();
        for (const auto& [name, value] : test::home_environment(home_->path()))
            ::setenv(name.c_str(), value.c_str(), 1);
        prepare_page_drawing();
        if (before_ui_)
            before_ui_();
        ASSERT_TRUE(start_ui_thread().has_value());
    }

    void TearDown() override
    {
        // The loop stops reading the display before the server goes.
        EXPECT_TRUE(stop_ui_thread(test::patience));
        desktop_.reset();
        home_.reset();
    }

    static test::Desktop& desktop() { return *desktop_; }

private:
    std::function<void()> before_ui_;
    static inline std::unique_ptr<test::Desktop> desktop_;
    std::unique_ptr<test::TempDir> home_;
};

}  // namespace qw::platform
