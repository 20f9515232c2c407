// The quenlo-whisper program as a user starts it: tray icon and panel, the tray's clicks and
// menu, a second start, autostart, restart, quitting, being killed, and no display at all. Each
// test starts the real program as a child process on the private desktop of app_session.h.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>

#include "app_session.h"
#include "core/product.h"

namespace qw::app_test {
namespace {

AppSession* session = nullptr;

class AppProgramEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        session = new AppSession();
        ASSERT_TRUE(session->error.empty()) << session->error;
    }
    void TearDown() override
    {
        delete session;
        session = nullptr;
    }
};

const auto* environment = ::testing::AddGlobalTestEnvironment(new AppProgramEnvironment);

// The menu entries by their place, counted from the top with the keyboard (separators and the
// greyed-out copyright line are skipped).
const std::vector<std::string> ABOUT = {"Down", "Return"};
const std::vector<std::string> API_KEY = {"Down", "Down", "Down", "Return"};
const std::vector<std::string> AUTOSTART = {"Down", "Down", "Down", "Down", "Return"};
const std::vector<std::string> MICROPHONE_SETTINGS = {"Down", "Down", "Down", "Down", "Down", "Return"};
const std::vector<std::string> MEETING_FOLDER = {"Down", "Down", "Down", "Down", "Down", "Down", "Return"};
const std::vector<std::string> SHOW_LOG = {"Down", "Down", "Down", "Down", "Down", "Down", "Down", "Return"};
const std::vector<std::string> RESTART = {"Up", "Up", "Return"};
const std::vector<std::string> QUIT = {"Up", "Return"};

// The switch by which the web engine draws the application's pages on the processor: only the
// pages' own processes may have it, never a program the application starts.
const std::string PAGE_DRAWING = "WEBKIT_SKIA_ENABLE_CPU_RENDERING=";

// Whether an environment as /proc/<pid>/environ shows it ("NAME=value\0...") sets the switch.
bool sets_page_drawing(const std::string& environment)
{
    return environment.starts_with(PAGE_DRAWING) || environment.find('\0' + PAGE_DRAWING) != std::string::npos;
}

std::string environment_of(int pid)
{
    return test::read_file("/proc/" + std::to_string(pid) + "/environ");
}

// The pages of the instance `app_pid` are drawn on the processor; the engine does not inherit it.
void expect_page_drawing_only_in_pages(int app_pid)
{
    std::vector<pid_t> pages;
    ASSERT_TRUE(test::eventually([&] { return !(pages = test::web_processes_below(app_pid)).empty(); })) << "no web process";
    for (int pid : pages)
        EXPECT_TRUE(sets_page_drawing(environment_of(pid))) << "web process " << pid << " draws through GL";
    const auto engines = session->engine_pids();
    ASSERT_FALSE(engines.empty());
    for (int pid : engines) {
        const std::string environment = environment_of(pid);
        EXPECT_NE(environment.find("APPDATA="), std::string::npos) << "no environment read of the engine " << pid;
        EXPECT_FALSE(sets_page_drawing(environment)) << "the engine " << pid << " got the pages' switch";
    }
}

class AppProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(session, nullptr);
        log_before = session->log().size();
    }

    void TearDown() override
    {
        app.reset();
        // Whatever a test left running ends here, with its engine (killed with the program).
        ASSERT_TRUE(test::eventually([] { return session->engine_pids().empty(); }));
        if (HasFailure())
            (void)session->desktop().screenshot((test::build_dir() / "app_program_failure.png").string());
    }

    std::string new_log() const { return session->log().substr(log_before); }

    // Starts the program and waits for its tray icon and its panel page.
    void start(const std::vector<std::string>& args = {})
    {
        app = session->start(args);
        ASSERT_TRUE(session->tray_icon().has_value()) << "no tray icon; log:\n" << new_log() << app->stderr_text();
    }

    void expect_exit(std::unique_ptr<test::Child>& child, int code)
    {
        const auto exited = child->wait();
        ASSERT_TRUE(exited.has_value()) << "still running";
        EXPECT_EQ(*exited, code) << child->stderr_text();
    }

    std::unique_ptr<test::Child> app;
    std::size_t log_before = 0;
};

TEST_F(AppProgram, StartsWithTrayIconPanelAndEngine)
{
    start();
    EXPECT_TRUE(test::eventually([] { return session->visible("panel"); }));
    EXPECT_FALSE(session->visible("pille"));
    ASSERT_TRUE(session->wait_until_ready()) << new_log();
    const auto lines = test::split_lines(new_log());
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("] Quenlo Whisper 1.0.0 (Linux) startet · © 2026 Korvane"), std::string::npos)
        << lines.front();
    EXPECT_EQ(session->engine_pids().size(), 1u);
    expect_page_drawing_only_in_pages(app->pid());

    // The panel sits in the lower right corner of the work area, beside the tray. The engine's
    // ready state reaches the page after the log says so and changes its height; the window is
    // placed anew for it, so its place is looked at once it holds.
    const auto area = session->desktop().work_area();
    ASSERT_TRUE(area);
    std::optional<test::WindowGeometry> panel;
    EXPECT_TRUE(test::eventually([&] {
        panel = session->window("panel");
        return panel && panel->x + panel->width == area->x + area->width - 12 &&
               panel->y + panel->height == area->y + area->height - 8;
    })) << (panel ? std::to_string(panel->x) + "," + std::to_string(panel->y) + " " + std::to_string(panel->width) +
                        "x" + std::to_string(panel->height)
                  : "no panel");
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->width, 320);

    // The toolkit had nothing to complain about on the way.
    EXPECT_EQ(app->stderr_text().find("-CRITICAL **"), std::string::npos) << app->stderr_text();
}

TEST_F(AppProgram, TrayClicksToggleThePanelBesideTheClick)
{
    start();
    ASSERT_TRUE(test::eventually([] { return session->visible("panel"); }));
    ASSERT_TRUE(session->click_tray());
    ASSERT_TRUE(test::eventually([] { return !session->visible("panel"); }));
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(session->click_tray());
    ASSERT_TRUE(test::eventually([] { return session->visible("panel"); }));

    // Centred under the click but kept 6 px inside the work area; 8 px above its bottom.
    const auto icon = session->tray_icon();
    const auto area = session->desktop().work_area();
    ASSERT_TRUE(icon && area);
    const int click_x = icon->x + icon->width / 2;
    ASSERT_TRUE(test::eventually([&] {
        const auto panel = session->window("panel");
        const int expected_x = std::min(click_x - 160, area->x + area->width - 320 - 6);
        return panel && panel->x == expected_x && panel->y + panel->height == area->y + area->height - 8;
    })) << session->window("panel")->x;
}

TEST_F(AppProgram, ClickRightAfterThePanelLostItsFocusDoesNotReopenIt)
{
    start();
    ASSERT_TRUE(test::eventually([] { return session->visible("panel"); }));
    const auto panel_window = session->desktop().windows_with_role("panel");
    ASSERT_FALSE(panel_window.empty());
    ASSERT_TRUE(test::eventually([&] { return session->desktop().has_focus(panel_window.front()); }));
    const auto icon = session->tray_icon();
    ASSERT_TRUE(icon);
    // A click on the desktop takes the focus (the panel hides), the tray click follows at once.
    ASSERT_TRUE(session->desktop().xdotool({"mousemove", "--sync", "300", "300", "click", "1", "mousemove", "--sync",
                                            std::to_string(icon->x + icon->width / 2),
                                            std::to_string(icon->y + icon->height / 2), "click", "1"}));
    // The focus loss hides the panel a moment later; the click must not bring it back.
    ASSERT_TRUE(test::eventually([] { return !session->visible("panel"); })) << "not hidden by the focus loss";
    EXPECT_TRUE(test::never_within(700ms, [] { return session->visible("panel"); }))
        << "shown again by a click within 350 ms of the focus loss";
}

TEST_F(AppProgram, SecondStartShowsThePanelOfTheFirstAndEnds)
{
    start({"--autostart"});
    ASSERT_TRUE(session->tray_icon()) << "set up";
    EXPECT_TRUE(test::never_within(1s, [] { return session->visible("panel"); })) << "started at login: no panel";
    auto second = session->start({"--beliebig", "x"});
    expect_exit(second, 0);
    EXPECT_TRUE(test::eventually([] { return session->visible("panel"); }));
    EXPECT_EQ(test::split_lines(new_log()).size() >= 2 && new_log().find("startet · ", new_log().find("startet · ") + 1) != std::string::npos, true)
        << "the second start writes its own start line";
    EXPECT_EQ(session->desktop().windows_with_role("panel").size(), 1u);
    EXPECT_TRUE(app->running());

    // Two more starts at the same moment: both hand over, the first instance stays the only one.
    auto third = session->start();
    auto fourth = session->start();
    expect_exit(third, 0);
    expect_exit(fourth, 0);
    EXPECT_EQ(session->desktop().windows_with_role("panel").size(), 1u);
    EXPECT_EQ(session->engine_pids().size(), 1u);
}

// Without a session runtime folder of this user the lock and socket go to a folder of the user's
// own cache: with none set, and with one of another user (a session variable handed on after su)
// that holds that user's lock and socket of our names. The start comes up, a second start reaches
// the first, and what the other user left stays as it was.
TEST_F(AppProgram, WithoutARuntimeFolderOfItsOwnTheStartUsesTheUsersCache)
{
    const std::string identifier(PRODUCT_IDENTIFIER);
    const fs::path cache_folder = session->home() / ".cache" / identifier;
    for (const bool runtime_of_another_user : {false, true}) {
        SCOPED_TRACE(runtime_of_another_user ? "the runtime folder of another user" : "no runtime folder");
        fs::remove_all(cache_folder);
        test::TempDir foreign;
        test::Child::Options options = session->options();
        if (runtime_of_another_user) {
            for (const char* suffix : {".lock", ".sock"}) {
                test::write_file(foreign / (identifier + suffix), "fremd");
                ASSERT_EQ(::chown((foreign / (identifier + suffix)).c_str(), 65534, 65534), 0);
            }
            ::chmod(foreign.path().c_str(), 0700);
            ASSERT_EQ(::chown(foreign.path().c_str(), 65534, 65534), 0);
            options.env["XDG_RUNTIME_DIR"] = foreign.path().string();
        } else {
            options.env.erase("XDG_RUNTIME_DIR");
            options.unset_env.push_back("XDG_RUNTIME_DIR");
        }
        const std::string program = (test::bin_dir() / "quenlo-whisper").string();
        app = std::make_unique<test::Child>(std::vector<std::string>{program, "--autostart"}, options);
        ASSERT_TRUE(session->tray_icon().has_value()) << "no tray icon; log:\n" << new_log() << app->stderr_text();
        EXPECT_TRUE(app->running());

        // The lock and the socket are in the user's cache, in a folder nobody else can enter.
        struct stat folder_info{};
        ASSERT_EQ(::lstat(cache_folder.c_str(), &folder_info), 0) << "no folder " << cache_folder;
        EXPECT_TRUE(S_ISDIR(folder_info.st_mode));
        EXPECT_EQ(folder_info.st_uid, ::geteuid());
        EXPECT_EQ(folder_info.st_mode & 077, 0u);
        struct stat socket_info{};
        EXPECT_TRUE(fs::is_regular_file(cache_folder / (identifier + ".lock")));
        EXPECT_TRUE(::lstat((cache_folder / (identifier + ".sock")).c_str(), &socket_info) == 0 &&
                    S_ISSOCK(socket_info.st_mode))
            << "no socket in " << cache_folder;

        auto second = std::make_unique<test::Child>(std::vector<std::string>{program}, options);
        expect_exit(second, 0);
        EXPECT_TRUE(test::eventually([] { return session->visible("panel"); })) << "the second start was not handed over";
        EXPECT_TRUE(app->running());
        EXPECT_EQ(session->desktop().windows_with_role("panel").size(), 1u);

        app.reset();
        ASSERT_TRUE(test::eventually([] { return session->engine_pids().empty(); }));
        ASSERT_TRUE(test::eventually([] { return session->desktop().windows_with_role("panel").empty(); }));
        if (runtime_of_another_user) {
            for (const char* suffix : {".lock", ".sock"}) {
                const fs::path left = foreign / (identifier + suffix);
                struct stat info{};
                EXPECT_TRUE(::lstat(left.c_str(), &info) == 0 && info.st_uid == 65534u) << left;
                EXPECT_EQ(test::read_file(left), "fremd") << left;
            }
        }
    }
    fs::remove_all(cache_folder);
}

// What an earlier version left readable to every user (the history in the settings, the log) is
// closed to others by the start, which then runs as usual.
TEST_F(AppProgram, StartClosesTheDataFolderOfAnEarlierVersionToOtherUsers)
{
    const fs::path folder = session->data_folder();
    const fs::path rotated = folder / "quenlo-whisper.log.alt";
    test::write_file(rotated, "[2020-01-01 00:00:00] alt\n");
    if (!fs::exists(session->settings_file()))
        test::write_file(session->settings_file(), "{}");
    for (const fs::path& file : {session->settings_file(), session->log_file(), rotated}) {
        if (!fs::exists(file))
            test::write_file(file, "");
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0) << file;
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);

    start({"--autostart"});
    auto rights_of_others = [](const fs::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 077 : 077;
    };
    EXPECT_EQ(rights_of_others(folder), 0u);
    for (const fs::path& file : {session->settings_file(), session->log_file(), rotated})
        EXPECT_EQ(rights_of_others(file), 0u) << file;
    EXPECT_NE(new_log().find("startet · "), std::string::npos) << new_log();
    ASSERT_TRUE(session->wait_until_ready()) << new_log();
    fs::remove(rotated);
}

// What another user made where the data folder goes, as an attack leaves it: their folder open to
// all, with their files open to all. The start says so and ends before it writes anything; their
// files stay as they were.
struct ForeignData {
    fs::path folder;
    std::vector<fs::path> files;
    std::map<fs::path, std::string> before;  // owner, mode and content of each entry

    ForeignData(const fs::path& folder, uid_t owner) : folder(folder)
    {
        fs::create_directories(folder);
        for (const char* name : {"quenlo-whisper.log", "einstellungen.json", "claude-key.dat"}) {
            test::write_file(folder / name, "fremd");
            ::chmod((folder / name).c_str(), 0666);
            (void)::chown((folder / name).c_str(), owner, owner);
            files.push_back(folder / name);
        }
        ::chmod(folder.c_str(), 0777);
        (void)::chown(folder.c_str(), owner, owner);
        for (const fs::path& entry : entries())
            before[entry] = state(entry);
    }
    std::vector<fs::path> entries() const
    {
        std::vector<fs::path> all = files;
        all.push_back(folder);
        return all;
    }
    static std::string state(const fs::path& path)
    {
        struct stat info{};
        if (::lstat(path.c_str(), &info) != 0)
            return "fehlt";
        return std::to_string(info.st_uid) + " " + std::to_string(info.st_mode & 07777) + " " +
               (S_ISREG(info.st_mode) ? test::read_file(path) : std::to_string(test::folder_entries(path).size()));
    }
};

TEST_F(AppProgram, DataFolderOfAnotherUserIsRefusedAndTheNextStartRuns)
{
    const std::string program = (test::bin_dir() / "quenlo-whisper").string();
    struct Case {
        const char* name;
        bool without_home;  // no APPDATA, no HOME: as the user nobody, whose home does not exist
    };
    for (const Case& test : {Case{"APPDATA leads to another user's folder", false},
                             Case{"no HOME: not the shared temporary folder", true}}) {
        SCOPED_TRACE(test.name);
        test::TempDir root;
        test::Child::Options options = session->options();
        std::vector<std::string> argv = {program, "--autostart"};
        std::unique_ptr<ForeignData> foreign;
        std::string expected;
        if (!test.without_home) {
            foreign = std::make_unique<ForeignData>(root / "appdata" / "Quenlo Whisper", 65534);
            options.env["APPDATA"] = (root / "appdata").string();
            expected = "Der Datenordner " + foreign->folder.string() + " gehört einem anderen Benutzer";
        } else {
            // A temporary folder shared as /tmp is, where this user (root here) made the folder first.
            ::chmod(root.path().c_str(), 01777);
            foreign = std::make_unique<ForeignData>(root / "Quenlo Whisper", ::geteuid());
            options.env["TMPDIR"] = root.path().string();
            for (const char* name : {"APPDATA", "HOME", "XDG_CONFIG_HOME"}) {
                options.env.erase(name);
                options.unset_env.push_back(name);
            }
            argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
            const passwd* nobody = ::getpwuid(65534);
            ASSERT_NE(nobody, nullptr);
            expected = "Der Datenordner " + (fs::path(nobody->pw_dir) / ".config" / "Quenlo Whisper").string();
        }
        test::Child child(argv, options);
        const auto code = child.wait();
        ASSERT_TRUE(code.has_value()) << "still running";
        EXPECT_NE(*code, 0);
        EXPECT_NE(child.stderr_text().find("Quenlo Whisper konnte nicht starten: " + expected), std::string::npos)
            << child.stderr_text();
        for (const fs::path& entry : foreign->entries())
            EXPECT_EQ(ForeignData::state(entry), foreign->before[entry]) << entry;
        EXPECT_TRUE(session->desktop().windows_with_role("panel").empty());
    }

    // The session's own folder: a normal start.
    start({"--autostart"});
    EXPECT_NE(new_log().find("startet · "), std::string::npos) << new_log();
    ASSERT_TRUE(session->wait_until_ready()) << new_log();
}

TEST_F(AppProgram, KilledProgramTakesItsEngineAndLeavesNoStaleLock)
{
    start();
    ASSERT_TRUE(session->wait_until_ready()) << new_log();
    ASSERT_EQ(session->engine_pids().size(), 1u);
    app->signal(SIGKILL);
    (void)app->wait();
    EXPECT_TRUE(test::eventually([] { return session->engine_pids().empty(); })) << "the engine outlived the application";

    // The lock and socket of the killed instance are still there; a new start takes over.
    start();
    EXPECT_TRUE(test::eventually([] { return session->visible("panel"); }));
    EXPECT_TRUE(app->running());
}

TEST_F(AppProgram, MenuOpensTheDialogsOnce)
{
    start({"--autostart"});
    ASSERT_TRUE(session->choose_from_menu(ABOUT));
    ASSERT_TRUE(test::eventually([] { return session->visible("ueber"); }));
    // Each page at its size below the same title bar, which the window draws itself: the window
    // manager adds nothing around it.
    const auto about = session->window("ueber");
    EXPECT_EQ(about->width, 380);
    ASSERT_TRUE(session->choose_from_menu(API_KEY));
    ASSERT_TRUE(test::eventually([] { return session->visible("apikey"); }));
    const auto apikey = session->window("apikey");
    EXPECT_EQ(apikey->width, 400);
    EXPECT_EQ(about->height - 470, apikey->height - 500);
    EXPECT_GT(about->height - 470, 0) << "a title bar above the page";

    // Closing hides; choosing again shows the same window.
    const auto about_window = session->desktop().windows_with_role("ueber");
    ASSERT_EQ(about_window.size(), 1u);
    ASSERT_TRUE(session->desktop().xdotool({"windowactivate", "--sync", std::to_string(about_window.front()), "key",
                                            "--clearmodifiers", "alt+F4"}));
    ASSERT_TRUE(test::eventually([] { return !session->visible("ueber"); }));
    ASSERT_TRUE(session->choose_from_menu(ABOUT));
    ASSERT_TRUE(test::eventually([] { return session->visible("ueber"); }));
    EXPECT_EQ(session->desktop().windows_with_role("ueber"), about_window);
}

// The colour most of the window's border pixels have (a menu's background), if any was read.
std::optional<std::uint32_t> main_colour(const test::WindowGeometry& window)
{
    std::map<std::uint32_t, int> seen;
    for (int y = window.y + 4; y < window.y + window.height - 4; y += 3) {
        for (int x : {window.x + 6, window.x + window.width - 6}) {
            if (const auto colour = session->desktop().pixel(x, y))
                ++seen[*colour];
        }
    }
    if (seen.empty())
        return std::nullopt;
    return std::max_element(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.second < b.second; })->first;
}

// The background of the tray menu, opened with a right click and closed again; nullopt when the
// menu did not open or was not drawn.
std::optional<std::uint32_t> tray_menu_background()
{
    // Where no window ever is: the desktop's own colour, which a menu not yet drawn still shows.
    const auto desktop = session->desktop().pixel(2, 2);
    if (!desktop || !session->click_tray(3) || !test::eventually([] { return session->menu_shown(); }))
        return std::nullopt;
    std::optional<std::uint32_t> drawn;
    std::optional<std::uint32_t> last;
    (void)test::eventually([&] {
        std::optional<std::uint32_t> now;
        for (unsigned long window : session->desktop().windows_with_type("_NET_WM_WINDOW_TYPE_POPUP_MENU")) {
            const auto geometry = session->desktop().geometry(window);
            if (geometry && geometry->viewable && geometry->width > 12 && geometry->height > 8)
                now = main_colour(*geometry);
        }
        // Drawn once two looks agree on a colour that is not the desktop's.
        if (now && last && *now == *last && *now != *desktop)
            drawn = now;
        last = now;
        return drawn.has_value();
    });
    (void)session->desktop().xdotool({"key", "Escape"});
    (void)test::eventually([] { return !session->menu_shown(); });
    return drawn;
}

TEST_F(AppProgram, TrayMenuKeepsItsLookWhenADialogOpens)
{
    start({"--autostart"});
    const auto before = tray_menu_background();
    ASSERT_TRUE(before);
    ASSERT_TRUE(session->choose_from_menu(ABOUT));
    ASSERT_TRUE(test::eventually([] { return session->visible("ueber"); }));
    const auto after = tray_menu_background();
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *before) << std::hex << "menu background 0x" << *before << " before the dialog, 0x" << *after
                               << " after";
}

TEST_F(AppProgram, MenuOpensSettingsFolderAndLog)
{
    start({"--autostart"});
    std::error_code ignored;
    fs::remove(session->opened(), ignored);
    fs::remove_all(session->documents() / "Quenlo Whisper", ignored);

    ASSERT_TRUE(session->choose_from_menu(MICROPHONE_SETTINGS));
    ASSERT_TRUE(test::eventually([] { return session->opened_text().find("pavucontrol") != std::string::npos; }));
    // On a desktop without any sound settings the log says what was tried.
    session->offer_sound_settings(false);
    const bool chosen = session->choose_from_menu(MICROPHONE_SETTINGS);
    const bool logged = chosen && test::eventually([&] {
        return new_log().find(AppSession::no_sound_settings_line()) != std::string::npos;
    });
    session->offer_sound_settings(true);
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(logged) << new_log();

    ASSERT_TRUE(session->choose_from_menu(MEETING_FOLDER));
    const std::string folder = (session->documents() / "Quenlo Whisper").string();
    ASSERT_TRUE(test::eventually([&] { return session->opened_text().find(folder) != std::string::npos; }))
        << session->opened_text();
    EXPECT_TRUE(fs::is_directory(folder));

    ASSERT_TRUE(session->choose_from_menu(SHOW_LOG));
    ASSERT_TRUE(test::eventually([&] {
        return session->opened_text().find(session->log_file().filename().string()) != std::string::npos;
    })) << session->opened_text();
    EXPECT_NE(new_log().find("] Protokoll geöffnet.\n"), std::string::npos);

    // The handlers were started without the switch of the application's pages.
    for (const char* handler : {"pavucontrol", "qw-opener"}) {
        const std::string environment = session->handler_environment(handler);
        EXPECT_NE(environment.find("APPDATA="), std::string::npos) << handler << ": no environment recorded";
        EXPECT_FALSE(sets_page_drawing(environment)) << handler << " got the pages' switch";
    }
}

TEST_F(AppProgram, AutostartEntryFollowsTheMenu)
{
    start({"--autostart"});
    std::error_code ignored;
    fs::remove(session->autostart_entry(), ignored);
    ASSERT_TRUE(session->choose_from_menu(AUTOSTART));
    ASSERT_TRUE(test::eventually([] { return fs::exists(session->autostart_entry()); }));
    const std::string entry = test::read_file(session->autostart_entry());
    EXPECT_NE(entry.find("Exec=\"" + (test::bin_dir() / "quenlo-whisper").string() + "\" --autostart\n"), std::string::npos)
        << entry;
    ASSERT_TRUE(session->choose_from_menu(AUTOSTART));
    ASSERT_TRUE(test::eventually([] { return !fs::exists(session->autostart_entry()); }));

    // A folder that cannot be written: the entry stays absent and the reason is logged.
    fs::remove_all(session->config() / "autostart");
    test::write_file(session->config() / "autostart", "kein Ordner");
    ASSERT_TRUE(session->choose_from_menu(AUTOSTART));
    EXPECT_TRUE(test::eventually([&] { return new_log().find("] Autostart nicht eingerichtet: ") != std::string::npos; }))
        << new_log();
    fs::remove(session->config() / "autostart", ignored);
    EXPECT_FALSE(fs::exists(session->autostart_entry()));
    EXPECT_TRUE(app->running());
}

TEST_F(AppProgram, QuitEndsProgramAndEngine)
{
    start({"--autostart"});
    ASSERT_TRUE(session->wait_until_ready()) << new_log();
    ASSERT_TRUE(session->choose_from_menu(QUIT));
    expect_exit(app, 0);
    EXPECT_NE(new_log().find("] Beendet.\n"), std::string::npos);
    EXPECT_TRUE(test::eventually([] { return session->engine_pids().empty(); }));
}

TEST_F(AppProgram, RestartLeavesExactlyOneInstanceAndOneEngine)
{
    start({"--autostart"});
    ASSERT_TRUE(session->wait_until_ready()) << new_log();
    ASSERT_TRUE(session->choose_from_menu(RESTART));
    expect_exit(app, 0);
    EXPECT_NE(new_log().find("] Neustart.\n"), std::string::npos);
    // The new instance (not our child: it was started by a detached helper) shows its panel.
    ASSERT_TRUE(test::eventually([] { return session->visible("panel"); })) << new_log();
    ASSERT_TRUE(test::eventually([&] {
        const std::string log = new_log();
        const auto first = log.find("] Spracherkennung bereit.");
        return first != std::string::npos && log.find("] Spracherkennung bereit.", first + 1) != std::string::npos;
    })) << new_log();
    EXPECT_EQ(session->engine_pids().size(), 1u);
    EXPECT_EQ(session->desktop().windows_with_role("panel").size(), 1u);
    // The new instance was started without the pages' switch, and sets it for its own pages.
    const auto instances = session->app_pids();
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_FALSE(sets_page_drawing(environment_of(instances.front()))) << "the restart got the pages' switch";
    expect_page_drawing_only_in_pages(instances.front());

    // End the new instance through its own menu.
    ASSERT_TRUE(session->choose_from_menu(QUIT));
    EXPECT_TRUE(test::eventually([] { return session->desktop().windows_with_role("panel").empty(); }));
}

TEST_F(AppProgram, WithoutADisplayItSaysSoAndFails)
{
    for (const char* display : {"", ":987"}) {
        test::Child::Options options = session->options();
        if (*display == '\0')
            options.unset_env.push_back("DISPLAY");
        options.env.erase("DISPLAY");
        if (*display != '\0')
            options.env["DISPLAY"] = display;
        test::TempDir runtime;  // another session: nothing to hand over to
        ::chmod(runtime.path().c_str(), 0700);
        options.env["XDG_RUNTIME_DIR"] = runtime.path().string();
        test::Child child({(test::bin_dir() / "quenlo-whisper").string()}, options);
        const auto code = child.wait();
        ASSERT_TRUE(code.has_value());
        EXPECT_NE(*code, 0);
        EXPECT_NE(child.stderr_text().find("Quenlo Whisper konnte nicht starten: "), std::string::npos) << child.stderr_text();
        EXPECT_NE(child.stderr_text().find(*display ? "„:987“" : "DISPLAY ist nicht gesetzt"), std::string::npos)
            << child.stderr_text();
    }
}

}  // namespace
}  // namespace qw::app_test
