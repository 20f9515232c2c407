// A private desktop for the end-to-end tests of the dictation road, set up once per test
// program: a session bus with a Secret Service, Xvfb, a user PulseAudio whose default microphone is fed from WAV files, a GTK window
// with a text entry as the focused application (it also owns the clipboard at first), a default
// handler for text files registered through XDG, and the application core started headless with
// the real speech engine and a synthetic model with a short text context in a private data folder.
//
// The engine programs are the real ones, run with one thread (single_thread_engines.h).
//
// Free of the test framework, so benchmarks use it too; desktop_session_gtest.h adds the hooks
// for test programs.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/app_setup_headless.h"
#include "core/capture/recorder.h"
#include "core/data/log.h"
#include "core/data/settings.h"
#include "core/speech/engine_supervisor.h"
#include "key_tap.h"
#include "session_services.h"
#include "short_context_model.h"
#include "single_thread_engines.h"
#include "test_support.h"
#include "x_server.h"

namespace qw::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The key poller's clock runs this far ahead of the real one; tests move it to cross the
// 300 s limit without waiting for it.
inline std::atomic<std::int64_t> clock_offset_seconds{0};

inline const std::string CLIPBOARD_TEXT = "Vorher kopiert: Grüße aus der Zwischenablage";
inline const std::string CLIPBOARD_BINARY = std::string("\x89PNG\r\n\x1a\n\0\x01\x02\xff binär", 20);
inline constexpr const char* BINARY_TARGET = "application/x-qw-probe";

class DesktopSession {
public:
    // The session of this program, set up on first use (with the worker steps given then, else
    // the real ones). Check `error`: it says which part of the desktop could not be started.
    static DesktopSession& get(std::optional<WorkerServices> services = std::nullopt)
    {
        std::lock_guard lock(instance_mutex());
        if (!instance())
            instance() = new DesktopSession(std::move(services));
        return *instance();
    }

    // After the last test: the application lets go of display and sound server, then every
    // server of the session is stopped by its PID.
    static void end()
    {
        std::lock_guard lock(instance_mutex());
        if (!instance())
            return;
        stop_headless_app();
        delete instance();
        instance() = nullptr;
    }

    AppState& state() { return *state_; }
    const fs::path& root() const { return root_.path(); }
    fs::path documents() const { return root_ / "home" / "Dokumente"; }
    fs::path opener_record() const { return root_ / "opened.txt"; }
    fs::path entry_text_file() const { return root_ / "entry" / "entry.txt"; }
    fs::path key_log() const { return root_ / "entry" / "keys.txt"; }

    std::string entry_text() const { return test::read_file(entry_text_file()); }
    std::string log_text() const { return test::read_file(log_path()); }

    // A spoken German sentence (espeak-ng), at most about 2 s, cached per text. Playing a file
    // that could not be made fails in say().
    fs::path speech(const std::string& text)
    {
        std::lock_guard lock(speech_mutex_);
        const fs::path path = root_ / ("speech-" + std::to_string(std::hash<std::string>{}(text)) + ".wav");
        if (!fs::exists(path))
            (void)test::run({"espeak-ng", "-v", "de", "-s", "170", "-w", path.string(), text});
        return path;
    }

    // What a microphone hears in a quiet room: faint noise, far below the speech threshold.
    fs::path room_noise()
    {
        std::lock_guard lock(speech_mutex_);
        const fs::path path = root_ / "room-noise.wav";
        if (!fs::exists(path))
            (void)test::run({"sox", "-n", "-r", "44100", "-c", "1", "-b", "16", path.string(), "synth", "1.2",
                             "whitenoise", "vol", "0.002"});
        return path;
    }

    // Plays the file into the virtual microphone; returns once it has been played.
    bool say(const fs::path& wav)
    {
        test::Child player({"paplay", "--device=" + std::string(MICROPHONE) + "_feed", wav.string()},
                           pulse_->child_options());
        const auto code = player.wait();
        return code && *code == 0;
    }
    // The same without waiting; the returned player is killed when dropped.
    std::unique_ptr<test::Child> say_in_background(const fs::path& wav)
    {
        return std::make_unique<test::Child>(
            std::vector<std::string>{"paplay", "--device=" + std::string(MICROPHONE) + "_feed", wav.string()},
            pulse_->child_options());
    }

    bool key(const std::string& action, const std::string& key_name)
    {
        return test::run({"xdotool", action, key_name}) == 0;
    }

    // A tap of the key that the X server holds for `hold`; how long it stamped it as held.
    std::expected<std::chrono::milliseconds, std::string> tap(const std::string& key_name,
                                                              std::chrono::milliseconds hold)
    {
        return test::tap_key(x_->display(), key_name, hold);
    }

    // The bytes the current clipboard owner gives for a target, or nullopt when it gives none.
    std::optional<std::string> clipboard(const std::string& target)
    {
        test::Child reader({"xclip", "-o", "-selection", "clipboard", "-t", target}, x_options());
        const auto code = reader.wait();
        if (!code || *code != 0)
            return std::nullopt;
        return reader.stdout_text();
    }

    std::vector<Eintrag> history()
    {
        std::lock_guard lock(state_->settings_mutex);
        return state_->settings.verlauf;
    }

    bool recording() { return is_recording(state_->dictation_recorder); }

    bool microphone_open()
    {
        std::lock_guard lock(state_->dictation_recorder.capture->mutex);
        return state_->dictation_recorder.capture->state.stream_open;
    }

    // Waits until the worker is idle, the key poller has seen every key up and nothing records.
    bool settle()
    {
        return test::eventually([&] { return !state_->busy.load() && !recording() && !state_->key_down.load(); });
    }

    test::PulseServer& pulse() { return *pulse_; }

    static constexpr const char* MICROPHONE = "virtmic";

private:
    static DesktopSession*& instance()
    {
        static DesktopSession* session = nullptr;
        return session;
    }
    static std::mutex& instance_mutex()
    {
        static std::mutex mutex;
        return mutex;
    }

    explicit DesktopSession(std::optional<WorkerServices> services)
    {
        // Everything the process and its children look up lives in this one folder.
        const fs::path home = root_ / "home";
        const fs::path config = root_ / "config";
        const fs::path data = root_ / "data";
        const fs::path runtime = root_ / "runtime";
        for (const auto& dir : {home, config, data / "applications", runtime, root_ / "entry", root_ / "engine"})
            fs::create_directories(dir);
        fs::permissions(runtime, fs::perms::owner_all);
        setenv("APPDATA", (root_ / "appdata").c_str(), 1);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("QUENLO_CORRECTION_URL");
        test::write_file(config / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");

        // The default handler for text files records what it was asked to open.
        const fs::path opener = root_ / "opener.sh";
        test::write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opener_record().string() + "'\n");
        fs::permissions(opener, fs::perms::owner_all);
        test::write_file(data / "applications" / "qw-test-opener.desktop",
                         "[Desktop Entry]\nType=Application\nName=Testöffner\nExec=" + opener.string() +
                             " %f\nMimeType=text/plain;\nNoDisplay=true\n");
        test::write_file(config / "mimeapps.list", "[Default Applications]\ntext/plain=qw-test-opener.desktop\n");

        // A session bus of our own: without one, GIO would autolaunch a bus through the X server
        // when it opens a file, and that bus would outlive the test.
        bus_ = std::make_unique<test::SecretService>();
        if (!bus_->ok()) {
            error = "session bus: " + bus_->error();
            return;
        }
        test::export_environment(bus_->env());

        x_ = std::make_unique<test::XServer>();
        if (!x_->ok()) {
            error = "Xvfb: " + x_->error();
            return;
        }
        setenv("DISPLAY", x_->display().c_str(), 1);

        // Cues go to the speakers, the microphone hears only what a test plays into its feed.
        pulse_ = std::make_unique<test::PulseServer>();
        if (!pulse_->ok()) {
            error = "PulseAudio: " + pulse_->error();
            return;
        }
        if (!pulse_->add_default_null_sink("speakers") || !pulse_->add_default_virtual_microphone(MICROPHONE)) {
            error = "PulseAudio: the virtual devices could not be made";
            return;
        }
        test::export_environment(pulse_->env());

        fs::create_directories(root_ / "appdata");
        const fs::path model = model_path();
        fs::create_directories(model.parent_path());
        fs::copy_file(test::short_context_model(test::SENTENCE_CONTEXT), model, fs::copy_options::overwrite_existing);
        test::write_single_thread_engines(root_ / "engine");
        SupervisorSettings supervisor = supervisor_settings();
        supervisor.engine_dir = root_ / "engine";
        supervisor.model_min_bytes = 1;  // the synthetic model is a few MB
        configure_supervisor(supervisor);

        const fs::path binary = root_ / "clipboard.bin";
        test::write_file(binary, CLIPBOARD_BINARY);
        entry_window_ = std::make_unique<test::Child>(
            std::vector<std::string>{(test::bin_dir() / "qw-test-entry-window").string(), (root_ / "entry").string(),
                                     "--clipboard-text", CLIPBOARD_TEXT, "--clipboard-binary", binary.string(),
                                     "--key-log"},
            x_options());
        if (!test::eventually([&] { return fs::exists(root_ / "entry" / "ready"); })) {
            error = "the entry window did not take the focus: " + entry_window_->stderr_text();
            return;
        }

        HeadlessOptions options;
        options.worker_services = std::move(services);
        options.hotkey.now = [] { return Clock::now() + std::chrono::seconds(clock_offset_seconds.load()); };
        auto started = start_headless_app(std::move(options));
        if (!started) {
            error = "start_headless_app: " + started.error();
            return;
        }
        state_ = *started;
        const bool ready = test::eventually([&] {
                std::lock_guard lock(state_->engine_status_mutex);
                return state_->engine_status.ready || state_->engine_status.last_error.has_value();
            });
        std::lock_guard lock(state_->engine_status_mutex);
        if (!ready || !state_->engine_status.ready)
            error = "the engine did not become ready: " + state_->engine_status.last_error.value_or("time-out");
    }

    test::Child::Options x_options() const
    {
        test::Child::Options options;
        options.env = x_->env();
        return options;
    }

public:
    std::string error;

private:
    test::TempDir root_;
    std::unique_ptr<test::SecretService> bus_;
    std::unique_ptr<test::XServer> x_;
    std::unique_ptr<test::PulseServer> pulse_;
    std::unique_ptr<test::Child> entry_window_;
    AppState* state_ = nullptr;
    std::mutex speech_mutex_;
};

// Counts non-overlapping occurrences.
inline std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

}  // namespace qw::e2e
