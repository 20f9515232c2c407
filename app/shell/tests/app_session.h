// The real quenlo-whisper program on a private desktop: Xvfb with openbox, xcompmgr and a tray
// (trayer), a session bus with a keyring, a PulseAudio whose default microphone is fed from
// WAV files, a text entry standing in for the application the user dictates into, and desktop
// handlers that record what they were asked to open. Each instance of the program starts as a
// child process with this environment; the servers live for the whole test program.
//
// The engine is the real program from the build. A wrapper in its place hands it a small
// synthetic model (the application checks only that the model file it sees has the real
// file's size; a sparse file of that size stands in) and one thread per engine.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop.h"
#include "session_services.h"
#include "test_support.h"

namespace qw::app_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* MICROPHONE = "virtmic";

class AppSession {
public:
    // The engine's model decodes at most `model_text_ctx` tokens (0: the shape's full context,
    // slower, but random weights then give some text for almost any speech).
    explicit AppSession(test::DesktopOptions desktop_options = {}, int model_text_ctx = 8)
    {
        const fs::path bin = root_ / "bin";
        for (const fs::path& dir : {home(), config(), data() / "applications", bin, runtime(), root_ / "engine",
                                    root_ / "entry", documents()})
            fs::create_directories(dir);
        fs::permissions(runtime(), fs::perms::owner_all);
        test::write_file(config() / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
        // The machine's own sound settings (and other desktop programs) stay out of the program's
        // sight: whether it finds any is the test's choice, through the stand-in below.
        path_ = bin.string() + ":" + test::path_without_desktop_programs(std::getenv("PATH"), root_ / "path");

        // Handlers of files, folders, web addresses and the sound settings append their call, and
        // keep the environment they were started with.
        const std::string recorder = "#!/bin/sh\nprintf '%s %s\\n' \"$(basename \"$0\")\" \"$*\" >> '" + opened().string() +
                                     "'\ncat /proc/$$/environ > '" + (root_ / "environ-").string() + "'\"$(basename \"$0\")\"\n";
        for (const char* program : {"pavucontrol", "qw-opener"}) {
            test::write_file(bin / program, recorder);
            fs::permissions(bin / program, fs::perms::owner_all);
        }
        test::write_file(data() / "applications" / "qw-opener.desktop",
                         "[Desktop Entry]\nType=Application\nName=Öffner\nExec=" + (bin / "qw-opener").string() +
                             " %u\nMimeType=text/plain;inode/directory;x-scheme-handler/https;x-scheme-handler/http;\n"
                             "NoDisplay=true\n");
        test::write_file(config() / "mimeapps.list",
                         "[Default Applications]\ntext/plain=qw-opener.desktop\ninode/directory=qw-opener.desktop\n"
                         "x-scheme-handler/https=qw-opener.desktop\nx-scheme-handler/http=qw-opener.desktop\n");

        // The model the application sees has the real file's size and no content.
        const fs::path model = appdata() / "Quenlo Whisper" / "modell" / "ggml-large-v3-turbo-q5_0.bin";
        fs::create_directories(model.parent_path());
        {
            std::ofstream sparse(model, std::ios::binary);
        }
        fs::resize_file(model, 524'288'000);
        const fs::path small_model = test::synthetic_model(test::ModelShape::Tiny, model_text_ctx);
        for (const char* program : {"quenlo-whisper-engine-avx2", "quenlo-whisper-engine"}) {
            const fs::path wrapper = root_ / "engine" / program;
            test::write_file(wrapper, "#!/bin/sh\nexec '" + (test::bin_dir() / program).string() + "' \"$@\" -m '" +
                                          small_model.string() + "' -t 1\n");
            fs::permissions(wrapper, fs::perms::owner_all);
        }

        bus_ = std::make_unique<test::SecretService>();
        if (!bus_->ok()) {
            error = "session bus: " + bus_->error();
            return;
        }
        desktop_ = std::make_unique<test::Desktop>(desktop_options);
        if (!desktop_->ok()) {
            error = "desktop: " + desktop_->error();
            return;
        }
        pulse_ = std::make_unique<test::PulseServer>();
        if (!pulse_->ok() || !pulse_->add_default_null_sink("speakers") ||
            !pulse_->add_default_virtual_microphone(MICROPHONE)) {
            error = "PulseAudio: " + pulse_->error();
            return;
        }
    }

    const fs::path& root() const { return root_.path(); }
    fs::path home() const { return root_ / "home"; }
    fs::path config() const { return root_ / "config"; }
    fs::path data() const { return root_ / "data"; }
    fs::path runtime() const { return root_ / "runtime"; }
    fs::path appdata() const { return root_ / "appdata"; }
    fs::path documents() const { return home() / "Dokumente"; }
    fs::path data_folder() const { return appdata() / "Quenlo Whisper"; }
    fs::path log_file() const { return data_folder() / "quenlo-whisper.log"; }
    fs::path settings_file() const { return data_folder() / "einstellungen.json"; }
    fs::path opened() const { return root_ / "opened.txt"; }
    // The environment the handler `program` (pavucontrol, qw-opener) was last started with.
    std::string handler_environment(const std::string& program) const { return test::read_file(root_ / ("environ-" + program)); }
    fs::path autostart_entry() const { return config() / "autostart" / "quenlo-whisper.desktop"; }

    test::Desktop& desktop() { return *desktop_; }
    test::PulseServer& pulse() { return *pulse_; }

    // What the program and its children see.
    test::Child::Options options() const
    {
        test::Child::Options options = desktop_->child_options();
        for (const auto& [name, value] : bus_->env())
            options.env[name] = value;
        for (const auto& [name, value] : pulse_->env())
            options.env[name] = value;
        options.env["HOME"] = home().string();
        options.env["APPDATA"] = appdata().string();
        options.env["XDG_CONFIG_HOME"] = config().string();
        options.env["XDG_DATA_HOME"] = data().string();
        // The runner's own values would lead the program out of the session's home.
        options.env["XDG_CACHE_HOME"] = (home() / ".cache").string();
        options.env["XDG_STATE_HOME"] = (home() / ".local" / "state").string();
        options.env["XDG_DATA_DIRS"] = data().string() + ":/usr/share";
        options.env["XDG_RUNTIME_DIR"] = runtime().string();
        options.env["PATH"] = path_;
        options.env["NO_AT_BRIDGE"] = "1";
        // The program sets how its pages are drawn itself; a value of the runner's would be the user's.
        options.unset_env.push_back("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
        options.env["QUENLO_ENGINE_DIR"] = (root_ / "engine").string();
        options.env["QUENLO_MODEL_URL"] = "http://127.0.0.1:9/kein-modell.bin";
        options.env["QUENLO_CORRECTION_URL"] = "http://127.0.0.1:9";
        options.working_dir = root_.path();
        return options;
    }

    // Starts the program; it is killed when the returned child is dropped.
    std::unique_ptr<test::Child> start(const std::vector<std::string>& args = {})
    {
        return start_with_env(args, {});
    }

    // The same with more variables in the program's environment (e.g. GDK_SCALE).
    std::unique_ptr<test::Child> start_with_env(const std::vector<std::string>& args,
                                                const std::map<std::string, std::string>& env)
    {
        std::vector<std::string> argv{(test::bin_dir() / "quenlo-whisper").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        test::Child::Options with_env = options();
        for (const auto& [name, value] : env)
            with_env.env[name] = value;
        ready_lines_before_start_ = log_count(ENGINE_READY);
        return std::make_unique<test::Child>(argv, with_env);
    }

    // The text entry standing in for the application the user dictates into
    // (tests/support/entry_window.cpp). Waits until it has the keyboard focus and returns its
    // X window, or 0 when it did not come up. It ends with the session.
    unsigned long start_entry_window()
    {
        const fs::path dir = root_ / "entry";
        std::error_code ignored;
        fs::remove(dir / "ready", ignored);
        entry_window_ = std::make_unique<test::Child>(
            std::vector<std::string>{(test::bin_dir() / "qw-test-entry-window").string(), dir.string()},
            desktop_->child_options());
        if (!test::eventually([&] { return fs::exists(dir / "ready"); }))
            return 0;
        return std::stoul(test::read_file(dir / "ready"));
    }
    std::string entry_text() const { return test::read_file(root_ / "entry" / "entry.txt"); }

    // A spoken German sentence (espeak-ng), made once per text; an empty path when it failed.
    // It runs in the session's environment: the synthesizer opens a sound client even when it
    // only writes a file, which would otherwise make its folders in the user's home and /tmp.
    fs::path speech(const std::string& text)
    {
        const fs::path path = root_ / ("speech-" + std::to_string(std::hash<std::string>{}(text)) + ".wav");
        if (!fs::exists(path) &&
            test::run({"espeak-ng", "-v", "de", "-s", "150", "-w", path.string(), text}, options()) != 0)
            return {};
        return path;
    }

    // Plays the file into the virtual microphone; the player is killed when dropped.
    std::unique_ptr<test::Child> say(const fs::path& wav)
    {
        return std::make_unique<test::Child>(
            std::vector<std::string>{"paplay", "--device=" + std::string(MICROPHONE) + "_feed", wav.string()},
            pulse_->child_options());
    }

    // The sound settings that the application looks for, in its order of trying.
    static constexpr const char* SOUND_SETTINGS[] = {"gnome-control-center", "pavucontrol", "pavucontrol-qt",
                                                     "systemsettings", "xfce4-mixer"};

    // The log line of a desktop on which none of them is found.
    static std::string no_sound_settings_line()
    {
        std::string tried;
        for (const char* program : SOUND_SETTINGS)
            tried += (tried.empty() ? "" : ", ") + std::string(program);
        return "] Toneinstellungen nicht geöffnet (nicht gefunden: " + tried + ")\n";
    }

    // Takes the stand-in for the sound settings away, as on a desktop that has none, or puts it
    // back.
    void offer_sound_settings(bool offered)
    {
        const fs::path program = root_ / "bin" / "pavucontrol";
        const fs::path away = root_ / "pavucontrol.weg";
        std::error_code ignored;
        if (offered)
            fs::rename(away, program, ignored);
        else
            fs::rename(program, away, ignored);
    }

    std::string log() const { return test::read_file(log_file()); }
    std::size_t log_count(const std::string& part) const
    {
        const std::string text = log();
        std::size_t count = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
            ++count;
        return count;
    }
    std::string opened_text() const { return test::read_file(opened()); }

    // The engine processes of this session that are running now.
    std::vector<int> engine_pids() const
    {
        std::vector<int> pids;
        for (const pid_t pid : test::process_ids()) {
            const std::string cmdline = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
            if (cmdline.find("quenlo-whisper-engine") != std::string::npos &&
                cmdline.find(root_.path().string()) != std::string::npos) {
                // A zombie has no command line any more; running ones do.
                pids.push_back(pid);
            }
        }
        return pids;
    }

    // The instances of the program running in this session now (restarted ones included, which
    // are not our children).
    std::vector<int> app_pids() const
    {
        std::vector<int> pids;
        const fs::path program = test::bin_dir() / "quenlo-whisper";
        const std::string marker = "APPDATA=" + appdata().string() + std::string(1, '\0');
        for (const pid_t pid : test::process_ids()) {
            const fs::path entry = "/proc/" + std::to_string(pid);
            std::error_code ignored;
            if (fs::read_symlink(entry / "exe", ignored) != program)
                continue;
            if (test::read_file(entry / "environ").find(marker) != std::string::npos)
                pids.push_back(pid);
        }
        return pids;
    }

    // The tray icon's window of the program, once it has its place.
    std::optional<test::WindowGeometry> tray_icon() { return desktop_->tray_icon("quenlo"); }

    bool click_tray(int button = 1)
    {
        auto icon = tray_icon();
        return icon && desktop_->click(icon->x + icon->width / 2, icon->y + icon->height / 2, button);
    }

    // Opens the tray menu and walks it with the keyboard (e.g. {"Down", "Return"}).
    bool choose_from_menu(const std::vector<std::string>& keys)
    {
        if (!test::eventually([&] { return !menu_shown(); }))
            return false;
        // Keys typed before the menu is up would go to another window: wait for it (a loaded
        // machine can take seconds). The toolkit takes the keyboard before it maps the menu.
        if (!click_tray(3) || !test::eventually([&] { return menu_shown(); }))
            return false;
        return desktop_->tap_keys(keys, std::chrono::milliseconds(80));
    }

    bool menu_shown() const { return desktop_->popup_menu_shown(); }

    std::optional<test::WindowGeometry> window(const std::string& role) { return desktop_->role_geometry(role); }
    bool visible(const std::string& role)
    {
        auto geometry = window(role);
        return geometry && geometry->viewable;
    }

    // Waits until the program started last reports its engine ready (the log holds the lines of
    // the programs before it too).
    bool wait_until_ready()
    {
        return test::eventually([&] { return log_count(ENGINE_READY) > ready_lines_before_start_; });
    }

    std::string error;

private:
    test::TempDir root_;
    std::string path_;  // the program's PATH
    std::unique_ptr<test::SecretService> bus_;
    std::unique_ptr<test::Desktop> desktop_;
    std::unique_ptr<test::PulseServer> pulse_;
    std::unique_ptr<test::Child> entry_window_;
    static constexpr const char* ENGINE_READY = "] Spracherkennung bereit.";
    std::size_t ready_lines_before_start_ = 0;
};

}  // namespace qw::app_test
