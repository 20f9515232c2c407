// One build of the application, started as a program on a private desktop of its own (the shell
// tests' desktop: Xvfb, a window manager, a compositor, a tray, a microphone fed from files), and
// what the benchmarks do with it as a user would: open and close the panel with the tray icon,
// hold the push-to-talk key, dictate a spoken sentence. Which program runs and what it finds in
// its environment beyond the desktop's are chosen by the benchmark, so two builds, or one build
// with and without a setting, can be measured side by side.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_session.h"

namespace qw::bench {

class AppUnderTest {
public:
    AppUnderTest(std::string name, std::filesystem::path program, std::map<std::string, std::string> env = {})
        : name_(std::move(name)), program_(std::move(program)), env_(std::move(env))
    {
    }

    const std::string& name() const { return name_; }
    pid_t pid() const { return app_ ? app_->pid() : -1; }
    bool running() const { return app_ && app_->running(); }
    app_test::AppSession& session() { return session_; }

    // Starts the program with --autostart and waits until its tray icon shows and its engine is
    // ready, then for the settling time; the error text, empty when it came up.
    std::string start(std::chrono::seconds settle)
    {
        if (!session_.error.empty())
            return name_ + ": no test desktop: " + session_.error;
        test::Child::Options options = session_.options();
        for (const auto& [variable, value] : env_)
            options.env[variable] = value;
        app_ = std::make_unique<test::Child>(std::vector<std::string>{program_.string(), "--autostart"}, options);
        if (!session_.tray_icon() || !test::eventually([&] { return session_.log_count(ENGINE_READY) > 0 || !running(); }) ||
            !running())
            return name_ + ": the application did not come up (tray icon, engine ready)\n" + session_.log() +
                   app_->stderr_text();
        std::this_thread::sleep_for(settle);
        return {};
    }

    // A click on the tray icon, and the panel shown (or hidden) after it.
    bool show_panel()
    {
        return session_.click_tray() && test::eventually([&] { return session_.visible("panel"); });
    }
    bool hide_panel()
    {
        return session_.click_tray() && test::eventually([&] { return !session_.visible("panel"); });
    }

    // The push-to-talk key pressed and the pill shown; released and the pill gone.
    bool press_key()
    {
        if (!session_.desktop().xdotool({"keydown", KEY}))
            return false;
        if (test::eventually([&] { return session_.visible("pille"); }))
            return true;
        (void)release_key();
        return false;
    }
    bool release_key()
    {
        return session_.desktop().xdotool({"keyup", KEY}) &&
               test::eventually([&] { return !session_.visible("pille"); });
    }

    // How many recordings the worker has finished with so far, whatever became of them.
    std::size_t dictations_done()
    {
        std::size_t count = 0;
        for (const char* end : {"] Diktat fertig in ", "] Kein Text erkannt.", "] Fehler bei der Verarbeitung",
                                "] Diktat verworfen"})
            count += session_.log_count(end);
        return count;
    }

    // One dictation: the key held while the recording plays into the microphone (none: held
    // for the given time in silence), then released, and the worker done with it.
    bool dictate(const std::filesystem::path& speech, std::chrono::milliseconds silence = {})
    {
        const std::size_t before = dictations_done();
        if (!press_key())
            return false;
        bool held = true;
        if (!speech.empty()) {
            auto player = session_.say(speech);
            held = player->wait().has_value();
        } else {
            std::this_thread::sleep_for(silence);
        }
        return release_key() && held && test::eventually([&] { return dictations_done() > before; });
    }

private:
    static constexpr const char* ENGINE_READY = "] Spracherkennung bereit.";
    static constexpr const char* KEY = "Control_R";

    std::string name_;
    std::filesystem::path program_;
    std::map<std::string, std::string> env_;
    app_test::AppSession session_;
    std::unique_ptr<test::Child> app_;
};

// Reads `--with NAME=VALUE` (a variable for the program's environment) into the map; false when
// the argument is something else.
inline bool read_setting(int& i, int argc, char** argv, std::map<std::string, std::string>& env)
{
    if (std::string_view(argv[i]) != "--with" || i + 1 >= argc)
        return false;
    const std::string setting = argv[i + 1];
    const auto equals = setting.find('=');
    if (equals == std::string::npos || equals == 0)
        return false;
    env[setting.substr(0, equals)] = setting.substr(equals + 1);
    ++i;
    return true;
}

// The like the application is compared with: a bare GTK window with one web view
// (bench/bare_webview.cpp, started with `flags`) on the same desktop, once its program has said
// it is up; nullptr when it ended instead.
inline std::unique_ptr<test::Child> start_bare_window(const test::Child::Options& options,
                                                      const std::vector<std::string>& flags = {})
{
    std::vector<std::string> argv{(test::build_dir() / "bench" / "bare_webview").string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto bare = std::make_unique<test::Child>(argv, options);
    if (!test::eventually([&] { return bare->stdout_text().find('\n') != std::string::npos || !bare->running(); }) ||
        !bare->running())
        return nullptr;
    return bare;
}

}  // namespace qw::bench
