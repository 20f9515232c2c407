// Whole dictations through the real quenlo-whisper program: the right Ctrl key held on the
// private desktop while espeak-ng speaks into the virtual microphone, a text entry of another
// program in the focus, and the real engine (a synthetic model with random weights, so the test
// compares what arrived with what the program stored, not with the spoken words).
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app_session.h"
#include "core/tests/short_context_model.h"
#include "core/thread_names.h"
#include "engine_probe.h"
#include "platform/thread_name.h"

namespace qw::app_test {
namespace {

const std::vector<std::string> RESTART = {"Up", "Up", "Return"};
const std::vector<std::string> QUIT = {"Up", "Return"};

const std::string SENTENCE = "Guten Morgen, das ist ein ganzer Satz zum Diktieren.";

// How many threads of the process carry each name.
std::map<std::string, int> thread_names(int pid)
{
    std::map<std::string, int> names;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::string name = test::read_file(task.path() / "comm");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        ++names[name];
    }
    return names;
}

class AppDictation : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = std::make_unique<AppSession>(test::DesktopOptions{}, test::SENTENCE_CONTEXT);
        ASSERT_TRUE(session->error.empty()) << session->error;
        entry = session->start_entry_window();
        ASSERT_NE(entry, 0u);
        // Started at login: no panel takes the focus from the entry.
        app = session->start({"--autostart"});
        ASSERT_TRUE(session->wait_until_ready()) << session->log() << app->stderr_text();
        ASSERT_TRUE(test::eventually([&] { return desktop().has_focus(entry); }));
    }

    void TearDown() override
    {
        if (!session)
            return;
        (void)desktop().xdotool({"keyup", "Control_R"});
        if (HasFailure())
            (void)desktop().screenshot((test::build_dir() / "app_dictation_failure.png").string());
        app.reset();
        // Instances started by a restart are not our children: they are stopped by their PID.
        for (int pid : session->app_pids())
            ::kill(pid, SIGKILL);
        EXPECT_TRUE(test::eventually([&] { return session->app_pids().empty() && session->engine_pids().empty(); }));
    }

    test::Desktop& desktop() { return session->desktop(); }

    std::string newest_history_text()
    {
        const auto settings = nlohmann::json::parse(test::read_file(session->settings_file()), nullptr, false);
        if (!settings.is_object() || !settings.contains("verlauf") || !settings["verlauf"].is_array() ||
            settings["verlauf"].empty())
            return {};
        return settings["verlauf"][0].value("text", "");
    }

    std::unique_ptr<AppSession> session;
    std::unique_ptr<test::Child> app;
    unsigned long entry = 0;
};

TEST_F(AppDictation, SpokenTextArrivesInTheFocusedEntryAndTheHistory)
{
    const fs::path speech = session->speech(SENTENCE);
    ASSERT_FALSE(speech.empty());
    bool focus_kept = true;
    auto focused = [&] {
        focus_kept = focus_kept && desktop().has_focus(entry);
        return true;
    };

    ASSERT_TRUE(desktop().xdotool({"keydown", "Control_R"}));
    ASSERT_TRUE(test::eventually([&] { return focused() && session->visible("pille"); })) << session->log();
    auto player = session->say(speech);
    // The pill stays while the key is held and the sentence is spoken.
    bool pill_stayed = true;
    ASSERT_TRUE(test::eventually([&] {
        focused();
        pill_stayed = pill_stayed && session->visible("pille");
        return !player->running();
    }));
    EXPECT_TRUE(pill_stayed);
    ASSERT_TRUE(desktop().xdotool({"keyup", "Control_R"}));
    EXPECT_TRUE(test::eventually([&] { return focused() && !session->visible("pille"); }));

    ASSERT_TRUE(test::eventually([&] {
        focused();
        const std::string log = session->log();
        return log.find("] Diktat fertig in ") != std::string::npos || log.find("] Kein Text erkannt.") != std::string::npos ||
               log.find("] Fehler bei der Verarbeitung") != std::string::npos ||
               log.find("] Diktat verworfen") != std::string::npos;
    })) << session->log();
    ASSERT_NE(session->log().find("] Diktat fertig in "), std::string::npos)
        << "the random model gave no usable text:\n" << session->log();

    // The newest history entry of the settings file is exactly what arrived at the caret.
    const std::string text = newest_history_text();
    ASSERT_FALSE(text.empty()) << test::read_file(session->settings_file());
    EXPECT_TRUE(test::eventually([&] { return focused() && session->entry_text() == text; }))
        << "entry: " << session->entry_text() << "\nhistory: " << text;
    EXPECT_TRUE(focus_kept) << "the entry lost the keyboard focus during the dictation";
}

// While a dictation records, each of the application's jobs runs on one thread that carries its
// name: the key poll, the ticker, the worker, the microphone and the audio library's capture
// thread (which would otherwise take the name of the thread that made it), the cue player, the
// process spawner and the single-instance listener. (The toolkit's and the web view's helper
// threads that keep the program's name are not the application's.)
TEST_F(AppDictation, EveryThreadOfARecordingCarriesTheNameOfItsJob)
{
    ASSERT_TRUE(desktop().xdotool({"keydown", "Control_R"}));
    ASSERT_TRUE(test::eventually([&] { return session->visible("pille"); })) << session->log();
    // The cue of the start has played by now or plays soon; its thread stays.
    const std::string cue_player(platform::CUE_PLAYER_THREAD_NAME);
    ASSERT_TRUE(test::eventually([&] { return thread_names(app->pid()).contains(cue_player); }));
    const std::map<std::string, int> names = thread_names(app->pid());
    ASSERT_TRUE(desktop().xdotool({"keyup", "Control_R"}));

    std::ostringstream all;
    for (const auto& [name, count] : names)
        all << name << " x" << count << "\n";
    for (const std::string_view job : {HOTKEY_POLL_THREAD_NAME, STATUS_TICKER_THREAD_NAME, DICTATION_WORKER_THREAD_NAME,
                                       MICROPHONE_THREAD_NAME, platform::CAPTURE_THREAD_NAME,
                                       platform::CUE_PLAYER_THREAD_NAME, platform::SPAWNER_THREAD_NAME,
                                       platform::INSTANCE_THREAD_NAME}) {
        const auto found = names.find(std::string(job));
        EXPECT_EQ(found == names.end() ? 0 : found->second, 1) << job << " in:\n" << all.str();
    }
}

TEST_F(AppDictation, RestartWhileTranscribingLeavesOneInstanceAndOneEngine)
{
    const fs::path speech = session->speech(SENTENCE);
    ASSERT_FALSE(speech.empty());
    ASSERT_TRUE(desktop().xdotool({"keydown", "Control_R"}));
    ASSERT_TRUE(test::eventually([&] { return session->visible("pille"); }));
    auto player = session->say(speech);
    ASSERT_TRUE(player->wait().has_value());

    // The engine is held still, so the dictation is being transcribed for as long as we look.
    const auto engines = session->engine_pids();
    ASSERT_EQ(engines.size(), 1u);
    const int port = engine_port(engines.front());
    ASSERT_NE(port, 0);
    ASSERT_EQ(::kill(engines.front(), SIGSTOP), 0);
    ASSERT_TRUE(desktop().xdotool({"keyup", "Control_R"}));
    ASSERT_TRUE(test::eventually([&] { return request_waiting(port); })) << session->log();

    ASSERT_TRUE(session->choose_from_menu(RESTART));
    const auto exited = app->wait();
    ASSERT_TRUE(exited.has_value()) << "the program did not end";
    EXPECT_EQ(*exited, 0);
    // A sanitized engine takes up to a minute to come up.
    ASSERT_TRUE(test::eventually([&] { return session->log_count("] Spracherkennung bereit.") >= 2; })) << session->log();
    EXPECT_TRUE(test::eventually([&] { return session->app_pids().size() == 1 && session->engine_pids().size() == 1; }))
        << session->app_pids().size() << " instances, " << session->engine_pids().size() << " engines";
    EXPECT_NE(session->engine_pids(), engines) << "the held engine outlived its program";
    EXPECT_TRUE(test::eventually([&] { return session->visible("panel"); }));
    EXPECT_EQ(desktop().windows_with_role("panel").size(), 1u);

    // The new instance ends through its own menu.
    ASSERT_TRUE(session->choose_from_menu(QUIT));
    EXPECT_TRUE(test::eventually([&] { return session->app_pids().empty(); }));
}

}  // namespace
}  // namespace qw::app_test
