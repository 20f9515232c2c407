// The API-key and about dialogs inside the test program, opened from the real tray menu: each
// exists once and keeps its page, comes back restored and focused, closes only itself, and its
// window asks for neither minimising, maximising nor resizing.
#include <gtest/gtest.h>

#include <sstream>

#include "shell_session.h"

namespace qw::app_test {
namespace {

// The menu entries by their place from the top, walked with the keyboard.
const std::vector<std::string> ABOUT = {"Down", "Return"};
const std::vector<std::string> API_KEY = {"Down", "Down", "Down", "Return"};

class Dialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        shell = shell_for_test();
        ASSERT_NE(shell, nullptr);
        ASSERT_TRUE(shell->page_ready("panel"));
    }

    void TearDown() override
    {
        if (shell != nullptr && HasFailure())
            (void)desktop().screenshot((test::build_dir() / "shell_dialogs_failure.png").string());
    }

    test::Desktop& desktop() { return shell->desktop(); }

    // The one window of a dialog, once it is shown and its page has what it needs.
    unsigned long open(const std::vector<std::string>& entry, const std::string& label)
    {
        if (!shell->env().choose_from_menu(entry) || !test::within(20s, [&] { return shell->env().visible(label); }))
            return 0;
        const auto windows = desktop().windows_with_role(label);
        return windows.size() == 1 ? windows.front() : 0;
    }

    bool close(unsigned long window)
    {
        return desktop().xdotool({"windowactivate", "--sync", std::to_string(window), "key", "--clearmodifiers", "alt+F4"});
    }

    std::string property(unsigned long window, const std::string& name)
    {
        test::Child xprop({"xprop", "-id", std::to_string(window), name}, desktop().child_options());
        return xprop.wait(10s) == 0 ? xprop.stdout_text() : std::string();
    }

    // What the window asks of any window manager (_MOTIF_WM_HINTS): flags, functions, decorations.
    std::vector<unsigned long> motif_hints(unsigned long window)
    {
        const std::string text = property(window, "_MOTIF_WM_HINTS");
        std::vector<unsigned long> values;
        const auto equals = text.find('=');
        if (equals == std::string::npos)
            return values;
        std::istringstream fields(text.substr(equals + 1));
        for (std::string field; std::getline(fields, field, ',');)
            values.push_back(std::stoul(field, nullptr, 16));
        return values;
    }

    // The window may be moved and closed, nothing else, and its title bar offers only closing.
    void expect_no_minimise_maximise_or_resize(unsigned long window)
    {
        // openbox takes resizing and maximising away for a window whose size is fixed, but keeps
        // minimising for every window it manages except menus and toolbars (it ignores that bit
        // of the hints below, and the window type too).
        const std::string actions = property(window, "_NET_WM_ALLOWED_ACTIONS");
        EXPECT_NE(actions.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << actions;
        for (const char* action : {"MAXIMIZE", "RESIZE"})
            EXPECT_EQ(actions.find(action), std::string::npos) << action << " in " << actions;

        // A dialog: window managers that go by the type offer it no minimising.
        const std::string type = property(window, "_NET_WM_WINDOW_TYPE");
        EXPECT_NE(type.find("_NET_WM_WINDOW_TYPE_DIALOG"), std::string::npos) << type;

        constexpr unsigned long FLAG_FUNCTIONS = 1, FLAG_DECORATIONS = 2;
        constexpr unsigned long FUNC_ALL = 1, FUNC_RESIZE = 2, FUNC_MOVE = 4, FUNC_MINIMIZE = 8, FUNC_MAXIMIZE = 16,
                                FUNC_CLOSE = 32;
        constexpr unsigned long DECOR_ALL = 1, DECOR_RESIZEH = 4, DECOR_TITLE = 8, DECOR_MINIMIZE = 32,
                                DECOR_MAXIMIZE = 64;
        const auto hints = motif_hints(window);
        ASSERT_GE(hints.size(), 3u) << property(window, "_MOTIF_WM_HINTS");
        EXPECT_EQ(hints[0] & (FLAG_FUNCTIONS | FLAG_DECORATIONS), FLAG_FUNCTIONS | FLAG_DECORATIONS);
        EXPECT_EQ(hints[1], FUNC_MOVE | FUNC_CLOSE);
        EXPECT_EQ(hints[1] & (FUNC_ALL | FUNC_RESIZE | FUNC_MINIMIZE | FUNC_MAXIMIZE), 0u);
        EXPECT_EQ(hints[2] & (DECOR_ALL | DECOR_RESIZEH | DECOR_MINIMIZE | DECOR_MAXIMIZE), 0u);
        EXPECT_NE(hints[2] & DECOR_TITLE, 0u);
    }

    ShellSession* shell = nullptr;
};

TEST_F(Dialogs, OpenOnceComeBackRestoredAndCloseOnlyThemselves)
{
    // Chosen twice: one window, brought to the front, its page not loaded again.
    const unsigned long about = open(ABOUT, "ueber");
    ASSERT_NE(about, 0u);
    ASSERT_TRUE(shell->page_ready("ueber"));
    EXPECT_TRUE(test::within(10s, [&] {
        return shell->value("ueber", "document.getElementById('version').textContent").find("1.0.0") != std::string::npos;
    })) << shell->value("ueber", "document.body.innerText");
    ASSERT_TRUE(shell->eval("ueber", "window.__marke=42").has_value());
    EXPECT_EQ(open(ABOUT, "ueber"), about);
    EXPECT_TRUE(test::within(10s, [&] { return desktop().has_focus(about); }));
    EXPECT_EQ(shell->value("ueber", "window.__marke"), "42");

    expect_no_minimise_maximise_or_resize(about);

    // Both dialogs at once.
    const unsigned long apikey = open(API_KEY, "apikey");
    ASSERT_NE(apikey, 0u);
    ASSERT_TRUE(shell->page_ready("apikey"));
    EXPECT_TRUE(shell->env().visible("ueber"));
    expect_no_minimise_maximise_or_resize(apikey);

    // Minimised by the system, it comes back restored and focused when chosen again.
    ASSERT_TRUE(desktop().xdotool({"windowminimize", "--sync", std::to_string(apikey)}));
    ASSERT_TRUE(test::within(10s, [&] { return !shell->env().visible("apikey"); }));
    EXPECT_EQ(open(API_KEY, "apikey"), apikey);
    EXPECT_TRUE(test::within(10s, [&] { return desktop().has_focus(apikey); }));

    // Each close request hides only its own window.
    ASSERT_TRUE(close(apikey));
    ASSERT_TRUE(test::within(10s, [&] { return !shell->env().visible("apikey"); }));
    EXPECT_TRUE(shell->env().visible("ueber"));
    ASSERT_TRUE(close(about));
    ASSERT_TRUE(test::within(10s, [&] { return !shell->env().visible("ueber"); }));
    EXPECT_EQ(desktop().windows_with_role("apikey"), std::vector<unsigned long>{apikey});

    // The hidden dialog's page still talks: nothing shows, nothing breaks.
    ASSERT_TRUE(shell->eval("apikey", "window.webkit.messageHandlers.quenlo.postMessage({typ:'abbrechen'});"
                                      "window.webkit.messageHandlers.quenlo.postMessage({typ:'bereit'})")
                    .has_value());
    std::this_thread::sleep_for(800ms);
    EXPECT_FALSE(shell->env().visible("apikey"));
    EXPECT_FALSE(shell->env().visible("ueber"));

    // Closed and chosen again: the same window with the same page, where it was left.
    EXPECT_EQ(open(ABOUT, "ueber"), about);
    EXPECT_EQ(shell->value("ueber", "window.__marke"), "42");
    ASSERT_TRUE(desktop().xdotool({"windowmove", "--sync", std::to_string(about), "200", "150"}));
    const auto moved = desktop().geometry(about);
    ASSERT_TRUE(moved);
    ASSERT_TRUE(close(about));
    ASSERT_TRUE(test::within(10s, [&] { return !shell->env().visible("ueber"); }));
    EXPECT_EQ(open(ABOUT, "ueber"), about);
    EXPECT_TRUE(test::within(10s, [&] {
        const auto shown = desktop().geometry(about);
        return shown && shown->x == moved->x && shown->y == moved->y && shown->width == 380 && shown->height == 470;
    })) << "left at " << moved->x << "," << moved->y << ", back at " << desktop().geometry(about)->x << ","
        << desktop().geometry(about)->y;
}

}  // namespace
}  // namespace qw::app_test
