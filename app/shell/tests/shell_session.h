// The whole desktop application inside the test program: the private desktop and services of
// app_session.h, this process's environment pointed at them, and setup_app run on a UI thread
// of the test, so tests can look into the pages (eval) and into AppState while driving the
// desktop from outside (xdotool, the microphone feed). One session per test program: GTK and
// AppState live once per process.
#pragma once

#include <gtest/gtest.h>

#include "app_session.h"
#include "core/app_setup_headless.h"
#include "core/app_state.h"
#include "core/http/http_client.h"
#include "platform/page_windows.h"
#include "platform/ui_thread.h"
#include "shell/setup.h"
#include "window_layout.h"

namespace qw::app_test {

class ShellSession {
public:
    // The session of this program, started on first use; check error().
    static ShellSession& get()
    {
        if (!instance())
            instance().reset(new ShellSession());
        return *instance();
    }

    // After the last test: the UI loop ends before the servers go. The application's threads
    // and AppState stay (they live as long as the process); they find no display any more. The
    // engine's start is let finish first: it writes its outcome to the log, which would otherwise
    // make the session's data folder anew after it was removed.
    static void end()
    {
        if (!instance())
            return;
        // The X server goes with the session: a loop still reading it then ends the process.
        EXPECT_TRUE(platform::stop_ui_thread(test::patience)) << "the UI thread did not stop";
        if (AppState* state = app_state())
            (void)test::eventually([state] {
                std::lock_guard lock(state->engine_status_mutex);
                return !state->engine_status.starting;
            });
        instance().reset();
    }

    const std::string& error() const { return error_; }
    AppSession& env() { return *env_; }
    test::Desktop& desktop() { return env_->desktop(); }
    AppState& state() { return *app_state(); }

    // Evaluates a script in a window's page; its value as JSON text. A loaded machine can keep the
    // page's process from answering for a long while.
    std::expected<std::string, std::string> eval(const std::string& label, const std::string& script)
    {
        return platform::eval_script_for_result(label, script, test::patience);
    }

    // The value of a script as a JSON text, "" when it failed.
    std::string value(const std::string& label, const std::string& script)
    {
        return eval(label, script).value_or("");
    }

    // Waits until the page of the window has loaded and defined window.quenlo.
    bool page_ready(const std::string& label)
    {
        return test::eventually([&] {
            return value(label, "document.readyState==='complete'&&typeof window.quenlo==='object'") == "true";
        });
    }

    // What the toolkit knows of the window: where its page and its title bar are inside it.
    std::optional<test::WindowLayout> layout(const std::string& label)
    {
        auto found = std::make_shared<std::optional<test::WindowLayout>>();
        if (!platform::run_on_ui_thread([found, label] { *found = test::window_layout(label); }))
            return std::nullopt;
        return *found;
    }

    // Presses or releases the default push-to-talk key (right Ctrl) on the desktop.
    bool push_to_talk(bool down) { return desktop().xdotool({down ? "keydown" : "keyup", "Control_R"}); }

    // Runs the function on the UI thread, as the shell's own handlers run.
    bool on_ui(std::function<void()> fn) { return platform::run_on_ui_thread(std::move(fn)); }

    bool engine_ready()
    {
        return test::eventually([&] {
            std::lock_guard lock(state().engine_status_mutex);
            return state().engine_status.ready;
        });
    }

private:
    static std::unique_ptr<ShellSession>& instance()
    {
        static std::unique_ptr<ShellSession> session;
        return session;
    }

    ShellSession()
    {
        env_ = std::make_unique<AppSession>();
        if (!env_->error.empty()) {
            error_ = env_->error;
            return;
        }
        for (const auto& [name, value] : env_->options().env)
            ::setenv(name.c_str(), value.c_str(), 1);
        platform::prepare_page_drawing();
        http::initialise();
        configure_window_shell();
        if (auto started = platform::start_ui_thread(); !started) {
            error_ = "UI thread: " + started.error();
            return;
        }
        auto setup = std::make_shared<std::expected<void, std::string>>();
        if (!platform::run_on_ui_thread([setup] { *setup = setup_app(false); }) || !*setup) {
            error_ = "setup_app: " + (setup->has_value() ? std::string("no answer") : setup->error());
            return;
        }
    }

    std::unique_ptr<AppSession> env_;
    std::string error_;
};

// The session for a test, or null after reporting why it could not be started.
inline ShellSession* shell_for_test()
{
    ShellSession& session = ShellSession::get();
    if (!session.error().empty()) {
        ADD_FAILURE() << session.error();
        return nullptr;
    }
    return &session;
}

struct EndShellAfterLastTest : ::testing::Environment {
    void TearDown() override { ShellSession::end(); }
};
inline ::testing::Environment* const end_shell_after_last_test =
    ::testing::AddGlobalTestEnvironment(new EndShellAfterLastTest);

}  // namespace qw::app_test
