// The page command and every message a page may send, handled on the application record with
// real settings and key files, a real clipboard on Xvfb, a real session bus with a keyring, and
// desktop handlers that record what they were asked to open. No window exists here: what the
// messages do to windows is tested with real windows in the window tests.
#include "shell/page_command.h"

#include <gtest/gtest.h>

#include <thread>

#include "clipboard_probe.h"
#include "core/app_setup_headless.h"
#include "core/data/log.h"
#include "core/data/settings.h"
#include "platform/clipboard.h"
#include "platform/ui_thread.h"
#include "session_services.h"
#include "test_support.h"
#include "x_server.h"

namespace qw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::PageCommand;
using platform::PageCommandResult;

// One folder holds everything the process looks up; handlers for web addresses and for the
// sound settings record their arguments in it.
class PageCommandEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const fs::path bin = root_ / "bin";
        for (const fs::path& dir : {root_ / "home", root_ / "config", root_ / "data" / "applications", bin, root_ / "runtime"})
            fs::create_directories(dir);
        fs::permissions(root_ / "runtime", fs::perms::owner_all);
        setenv("APPDATA", (root_ / "appdata").c_str(), 1);
        setenv("HOME", (root_ / "home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        setenv("XDG_DATA_DIRS", (root_ / "data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
        setenv("QUENLO_MODEL_URL", "http://127.0.0.1:9/kein-modell.bin", 1);
        // Only the stand-in below counts as sound settings, whatever this machine has.
        setenv("PATH", (bin.string() + ":" + test::path_without_desktop_programs(std::getenv("PATH"), root_ / "path")).c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);

        const std::string recorder = "#!/bin/sh\nprintf '%s %s\\n' \"$0\" \"$*\" >> '" + opened().string() + "'\n";
        test::write_file(bin / "pavucontrol", recorder);
        test::write_file(bin / "web-opener", recorder);
        fs::permissions(bin / "pavucontrol", fs::perms::owner_all);
        fs::permissions(bin / "web-opener", fs::perms::owner_all);
        test::write_file(root_ / "data" / "applications" / "qw-web.desktop",
                         "[Desktop Entry]\nType=Application\nName=Web\nExec=" + (bin / "web-opener").string() +
                             " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n");
        test::write_file(root_ / "config" / "mimeapps.list",
                         "[Default Applications]\nx-scheme-handler/https=qw-web.desktop\nx-scheme-handler/http=qw-web.desktop\n");

        bus_ = std::make_unique<test::SecretService>();
        ASSERT_TRUE(bus_->ok()) << bus_->error();
        test::export_environment(bus_->env());
        x_ = std::make_unique<test::XServer>();
        ASSERT_TRUE(x_->ok()) << x_->error();
        setenv("DISPLAY", x_->display().c_str(), 1);
        ASSERT_TRUE(platform::start_ui_thread().has_value());
        state_ = &create_app_state();
    }

    void TearDown() override
    {
        EXPECT_TRUE(platform::stop_ui_thread(test::patience));
        x_.reset();
        bus_.reset();
    }

    static AppState& state() { return *state_; }
    static fs::path opened() { return root_ / "opened.txt"; }
    static fs::path settings_file() { return data_dir() / "einstellungen.json"; }

private:
    static inline test::TempDir root_;
    static inline AppState* state_ = nullptr;
    std::unique_ptr<test::SecretService> bus_;
    std::unique_ptr<test::XServer> x_;
};

const auto* environment = ::testing::AddGlobalTestEnvironment(new PageCommandEnvironment);

AppState& state()
{
    return PageCommandEnvironment::state();
}

class PageMessages : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::lock_guard lock(state().settings_mutex);
        state().settings = default_settings();
        state().settings.verlauf = {{"neuester Text", "10:00", ""}, {"älterer Text", "09:00", ""}};
        save_settings(state().settings);
        std::error_code ignored;
        fs::remove(PageCommandEnvironment::opened(), ignored);
    }

    Cfg saved() { return load_settings(); }

    // A message as the panel page sends it: through the page command, from the panel's window.
    static PageCommandResult::Kind send_from_panel(const json& msg)
    {
        return dispatch_ui_command({"panel", "ui", json{{"fenster", "panel"}, {"msg", msg}}.dump()}).kind;
    }

    std::string opened()
    {
        std::string text;
        (void)test::eventually([&] {
            text = test::read_file(PageCommandEnvironment::opened());
            return !text.empty();
        });
        return text;
    }
};

TEST(PageFields, EachFieldHasItsTypeAndDefault)
{
    struct Case {
        const char* msg;
        std::string wert;
        bool an;
        std::uint64_t index;
        double h;
    };
    const Case cases[] = {
        {R"({"wert":"de","an":true,"index":3,"h":412.5})", "de", true, 3, 412.5},
        {R"({})", "", false, 0, 600},
        {R"({"wert":5,"an":"true","index":"3","h":"412"})", "", false, 0, 600},
        {R"({"index":-2,"h":-5})", "", false, 0, -5},
        {R"({"index":2.5,"h":1e400})", "", false, 0, 600},
        {R"({"index":18446744073709551615})", "", false, 18446744073709551615ULL, 600},
        {R"({"an":false,"wert":null})", "", false, 0, 600},
        {R"("typ")", "", false, 0, 600},
        {R"(null)", "", false, 0, 600},
        {R"([{"wert":"x"}])", "", false, 0, 600},
    };
    for (const Case& c : cases) {
        const json msg = json::parse(c.msg, nullptr, false);
        EXPECT_EQ(read_wert(msg), c.wert) << c.msg;
        EXPECT_EQ(read_an(msg), c.an) << c.msg;
        EXPECT_EQ(read_index(msg), c.index) << c.msg;
        EXPECT_EQ(read_h(msg), c.h) << c.msg;
    }
}

TEST(PageCommandDispatch, RejectsMalformedCallsBeforeAnyThreadStarts)
{
    struct Case {
        const char* name;
        PageCommand command;
        PageCommandResult::Kind expected;
    };
    const Case cases[] = {
        {"other command", {"panel", "speichern", R"({"fenster":"panel","msg":{}})"}, PageCommandResult::Kind::NotHandled},
        {"no msg (postMessage without argument)", {"panel", "ui", R"({"fenster":"panel"})"}, PageCommandResult::Kind::Rejected},
        {"fenster missing", {"panel", "ui", R"({"msg":{"typ":"bereit"}})"}, PageCommandResult::Kind::Rejected},
        {"fenster not text", {"panel", "ui", R"({"fenster":7,"msg":{}})"}, PageCommandResult::Kind::Rejected},
        {"arguments not JSON", {"panel", "ui", "{kaputt"}, PageCommandResult::Kind::Rejected},
        {"arguments too large", {"panel", "ui", std::string(MAX_PAGE_MESSAGE_BYTES + 1, ' ')}, PageCommandResult::Kind::Rejected},
        {"msg null is a message", {"panel", "ui", R"({"fenster":"panel","msg":null})"}, PageCommandResult::Kind::Handled},
        {"msg a number", {"panel", "ui", R"({"fenster":"panel","msg":5})"}, PageCommandResult::Kind::Handled},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dispatch_ui_command(c.command).kind, c.expected) << c.name;
}

TEST_F(PageMessages, TheWindowIsTheOneThePageCameFromNotTheOneItNames)
{
    {
        std::lock_guard lock(state().api_key_mutex);
        state().api_key = "sk-bleibt";
    }
    // The about page claims to be the key dialog and asks to remove the key.
    ASSERT_EQ(dispatch_ui_command({"ueber", "ui", R"({"fenster":"apikey","msg":{"typ":"speichern","key":""}})"}).kind,
              PageCommandResult::Kind::Handled);
    // The same message from the real dialog does remove it; wait for that one to know both ran.
    ASSERT_EQ(dispatch_ui_command({"panel", "ui", R"({"fenster":"apikey","msg":{"typ":"sprache","wert":"it"}})"}).kind,
              PageCommandResult::Kind::Handled);
    ASSERT_TRUE(test::eventually([&] { return saved().sprache == "it"; }));
    std::lock_guard lock(state().api_key_mutex);
    EXPECT_EQ(state().api_key, "sk-bleibt");
}

TEST_F(PageMessages, SwitchesAndLanguageAreStoredAsSent)
{
    handle_page_message("panel", json{{"typ", "sprache"}, {"wert", "fr"}});
    handle_page_message("panel", json{{"typ", "korrektur"}});  // without "an": off
    handle_page_message("panel", json{{"typ", "einfuegen"}, {"an", false}});
    Cfg cfg = saved();
    EXPECT_EQ(cfg.sprache, "fr");
    EXPECT_FALSE(cfg.korrektur);
    EXPECT_FALSE(cfg.einfuegen);
    EXPECT_EQ(cfg.verlauf.size(), 2u) << "the history survives every settings change";

    handle_page_message("panel", json{{"typ", "einfuegen"}, {"an", true}});
    handle_page_message("panel", json{{"typ", "korrektur"}, {"an", "ja"}});  // not a boolean: off
    handle_page_message("panel", json{{"typ", "sprache"}, {"wert", 42}});    // not text: empty
    cfg = saved();
    EXPECT_TRUE(cfg.einfuegen);
    EXPECT_FALSE(cfg.korrektur);
    EXPECT_EQ(cfg.sprache, "");
}

TEST_F(PageMessages, KeyChoiceTakesOnlyKeysOfTheTable)
{
    handle_page_message("panel", json{{"typ", "taste"}, {"wert", "alt_rechts"}});
    EXPECT_EQ(saved().taste, "alt_rechts");
    handle_page_message("panel", json{{"typ", "taste"}, {"wert", "f13"}});
    EXPECT_EQ(saved().taste, "alt_rechts");
}

TEST_F(PageMessages, CopyTakesTheEntryAtTheFullListPosition)
{
    struct Case {
        json msg;
        std::optional<std::string> clipboard;
    };
    const Case cases[] = {
        {{{"typ", "kopieren"}, {"index", 1}}, "älterer Text"},
        {{{"typ", "kopieren"}}, "neuester Text"},
        {{{"typ", "kopieren"}, {"index", 2}}, std::nullopt},
        {{{"typ", "kopieren"}, {"index", -1}}, "neuester Text"},
        {{{"typ", "kopieren"}, {"index", "1"}}, "neuester Text"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(platform::set_clipboard_text("vorher"));
        handle_page_message("panel", c.msg);
        EXPECT_EQ(test::read_clipboard("UTF8_STRING"), c.clipboard.value_or("vorher")) << c.msg.dump();
    }
}

TEST_F(PageMessages, ClearingTheHistorySavesAndLogs)
{
    const std::size_t log_before = test::read_file(log_path()).size();
    handle_page_message("panel", json{{"typ", "verlauf_leeren"}});
    EXPECT_TRUE(saved().verlauf.empty());
    EXPECT_NE(test::read_file(log_path()).substr(log_before).find("] Verlauf geleert.\n"), std::string::npos);
}

TEST_F(PageMessages, PanelMessagesForceTheNextPush)
{
    for (const json& msg : {json{{"typ", "bereit"}}, json{{"typ", "unbekannt"}}, json(nullptr), json(17)}) {
        {
            std::lock_guard lock(state().last_panel_json_mutex);
            state().last_panel_json = "alt";
        }
        handle_page_message("panel", msg);
        std::lock_guard lock(state().last_panel_json_mutex);
        EXPECT_EQ(state().last_panel_json, "") << msg.dump();
    }
    EXPECT_TRUE(state().panel_ready.load());

    // The height report does not push (the push asks for it). It is taken before the call returns.
    {
        std::lock_guard lock(state().last_panel_json_mutex);
        state().last_panel_json = "alt";
    }
    ASSERT_EQ(send_from_panel(json{{"typ", "groesse"}, {"h", 150}}), PageCommandResult::Kind::Handled);
    {
        std::lock_guard lock(state().last_panel_json_mutex);
        EXPECT_EQ(state().last_panel_json, "alt");
    }
    std::lock_guard lock(state().panel_height_mutex);
    EXPECT_EQ(state().panel_height, 200.0);
}

TEST_F(PageMessages, PanelHeightIsClampedAndChangesOnlyBeyondOnePixel)
{
    const std::pair<double, double> steps[] = {{1000, 900}, {150, 200}, {600, 600}, {600.8, 600}, {601.5, 601.5}, {599, 599}, {300, 300}};
    for (const auto& [reported, stored] : steps) {
        ASSERT_EQ(send_from_panel(json{{"typ", "groesse"}, {"h", reported}}), PageCommandResult::Kind::Handled);
        std::lock_guard lock(state().panel_height_mutex);
        EXPECT_EQ(state().panel_height, stored) << reported;
    }
    send_from_panel(json{{"typ", "groesse"}, {"h", "300"}});  // not a number: 600
    std::lock_guard lock(state().panel_height_mutex);
    EXPECT_EQ(state().panel_height, 600);
}

TEST_F(PageMessages, StatusCardRetriesTheEngineOrOpensTheSoundSettings)
{
    // Engine failed and microphone flag set: only the engine is retried; the flag stays.
    {
        std::lock_guard lock(state().engine_status_mutex);
        state().engine_status.last_error = "exit code: 3";
    }
    state().microphone_error.store(true);
    handle_page_message("panel", json{{"typ", "statuskarte"}});
    EXPECT_TRUE(state().microphone_error.load());
    // The retry fails again here (no model can be downloaded) and records a new error.
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(state().engine_status_mutex);
        return !state().engine_status.starting && state().engine_status.last_error.has_value();
    }));

    {
        std::lock_guard lock(state().engine_status_mutex);
        state().engine_status.last_error.reset();
    }
    // A desktop without any of the sound settings: the flag stays, so the panel keeps showing
    // the trouble, and the log names every program tried.
    {
        const test::TempDir nothing;
        const std::string path = std::getenv("PATH");
        setenv("PATH", nothing.path().c_str(), 1);
        const std::size_t log_before = test::read_file(log_path()).size();
        handle_page_message("panel", json{{"typ", "statuskarte"}});
        setenv("PATH", path.c_str(), 1);
        EXPECT_TRUE(state().microphone_error.load());
        EXPECT_NE(test::read_file(log_path()).substr(log_before).find(
                      "] Toneinstellungen nicht geöffnet (nicht gefunden: gnome-control-center, pavucontrol, "
                      "pavucontrol-qt, systemsettings, xfce4-mixer)\n"),
                  std::string::npos)
            << test::read_file(log_path()).substr(log_before);
        EXPECT_FALSE(fs::exists(PageCommandEnvironment::opened()));
    }
    handle_page_message("panel", json{{"typ", "statuskarte"}});
    EXPECT_FALSE(state().microphone_error.load());
    EXPECT_NE(opened().find("pavucontrol"), std::string::npos);

    // Neither condition: nothing but the push.
    std::error_code ignored;
    fs::remove(PageCommandEnvironment::opened(), ignored);
    handle_page_message("panel", json{{"typ", "statuskarte"}});
    EXPECT_TRUE(test::never_within(300ms, [] { return fs::exists(PageCommandEnvironment::opened()); }));
}

TEST_F(PageMessages, WebsiteOpensFromEveryWindowOtherMessagesOfThePillDoNothing)
{
    for (const char* window : {"panel", "apikey", "ueber", "pille"}) {
        std::error_code ignored;
        fs::remove(PageCommandEnvironment::opened(), ignored);
        handle_page_message(window, json{{"typ", "website"}});
        EXPECT_NE(opened().find("web-opener https://www.korvane.de"), std::string::npos) << window;
    }
    const Cfg before = saved();
    handle_page_message("pille", json{{"typ", "sprache"}, {"wert", "xx"}});
    handle_page_message("fremd", json{{"typ", "verlauf_leeren"}});
    EXPECT_EQ(saved(), before);
}

TEST_F(PageMessages, KeyDialogStoresTrimmedKeysAndOpensTheConsole)
{
    handle_page_message("apikey", json{{"typ", "speichern"}, {"key", "  sk-ant-test  \n"}});
    {
        std::lock_guard lock(state().api_key_mutex);
        EXPECT_EQ(state().api_key, "sk-ant-test");
    }
    EXPECT_TRUE(fs::exists(data_dir() / "claude-key.dat"));
    EXPECT_EQ(test::read_file(data_dir() / "claude-key.dat").find("sk-ant-test"), std::string::npos);

    for (const json& removal : {json{{"typ", "speichern"}, {"key", "   "}}, json{{"typ", "speichern"}, {"key", 5}}}) {
        handle_page_message("apikey", json{{"typ", "speichern"}, {"key", "sk-ant-wieder"}});
        handle_page_message("apikey", removal);
        std::lock_guard lock(state().api_key_mutex);
        EXPECT_EQ(state().api_key, "") << removal.dump();
        EXPECT_FALSE(fs::exists(data_dir() / "claude-key.dat")) << removal.dump();
    }
    EXPECT_EQ(test::read_file(log_path()).find("sk-ant"), std::string::npos) << "no key is ever logged";

    handle_page_message("apikey", json{{"typ", "konsole"}});
    EXPECT_NE(opened().find("https://console.anthropic.com/settings/keys"), std::string::npos);
}

TEST(DialogReplies, InitDataIsCompactSortedAndUnescaped)
{
    EXPECT_EQ(apikey_init_script(true), R"(window.quenlo.init({"hatKey":true}))");
    EXPECT_EQ(apikey_init_script(false), R"(window.quenlo.init({"hatKey":false}))");
    EXPECT_EQ(about_init_script(),
              "window.quenlo.init({\"app\":\"Quenlo Whisper\",\"art\":\"Infobereich · Diktat\",\"beschreibung\":"
              "\"Taste halten, sprechen, loslassen – der Text erscheint dort, wo der Cursor steht, mit automatischer "
              "Rechtschreibkorrektur. Meetings komplett aufnehmen und abschreiben.\",\"version\":\"1.0.0\"})");
}

}  // namespace
}  // namespace qw
