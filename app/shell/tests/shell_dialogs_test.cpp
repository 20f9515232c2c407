// The API-key and about dialogs inside the test program, opened from the real tray menu: each
// exists once and keeps its page, comes back restored and focused, closes only itself, moves by
// its title bar, and offers neither minimising, maximising nor resizing under openbox, which
// offers minimising in its own frame whatever a window asks: no frame of the window manager's,
// a title bar of the window's own with its title and a close button, dark as the page.
#include <gtest/gtest.h>

#include <cstdlib>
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
        if (!shell->env().choose_from_menu(entry) || !test::eventually([&] { return shell->env().visible(label); }))
            return 0;
        const auto windows = desktop().windows_with_role(label);
        return windows.size() == 1 ? windows.front() : 0;
    }

    bool close(unsigned long window)
    {
        return desktop().xdotool({"windowactivate", "--sync", std::to_string(window), "key", "--clearmodifiers", "alt+F4"});
    }

    // A click on the close button of the window's title bar.
    bool click_close_button(unsigned long window, const std::string& label)
    {
        const auto place = desktop().geometry(window);
        const auto layout = shell->layout(label);
        if (!place || !layout || layout->buttons.size() != 1)
            return false;
        const test::Rect& button = layout->buttons.front();
        return desktop().click(place->x + button.centre_x(), place->y + button.centre_y());
    }

    // Drags the window by its title bar (left of its title) until it has moved by the distance.
    bool drag_by_title_bar(unsigned long window, const std::string& label, int dx, int dy)
    {
        const auto start = desktop().geometry(window);
        const auto layout = shell->layout(label);
        if (!start || !layout || !layout->title_bar)
            return false;
        const int x = start->x + layout->title_bar->x + 24;
        const int y = start->y + layout->title_bar->centre_y();
        return desktop().drag(x, y, x + dx, y + dy, [&] {
            const auto now = desktop().geometry(window);
            return now && now->x == start->x + dx && now->y == start->y + dy;
        });
    }

    std::string property(unsigned long window, const std::string& name)
    {
        test::Child xprop({"xprop", "-id", std::to_string(window), name}, desktop().child_options());
        return xprop.wait() == 0 ? xprop.stdout_text() : std::string();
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

    // The window may be moved and closed, nothing else: the window manager draws no frame for
    // it (openbox offers minimising in its frame whatever a window asks), and the title bar the
    // window draws itself shows its title and a close button only.
    void expect_no_minimise_maximise_or_resize(unsigned long window, const std::string& label, int width, int height)
    {
        // openbox takes resizing and maximising away for a window whose size is fixed, but keeps
        // minimising for every window it manages except menus and toolbars (it ignores that bit
        // of the hints below, and the window type too).
        const std::string actions = property(window, "_NET_WM_ALLOWED_ACTIONS");
        EXPECT_NE(actions.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << actions;
        for (const char* action : {"MAXIMIZE", "RESIZE"})
            EXPECT_EQ(actions.find(action), std::string::npos) << action << " in " << actions;

        // A dialog: window managers that go by the type offer it no minimising in their menus.
        const std::string type = property(window, "_NET_WM_WINDOW_TYPE");
        EXPECT_NE(type.find("_NET_WM_WINDOW_TYPE_DIALOG"), std::string::npos) << type;
        // An ordinary window otherwise: in the taskbar under its title, not kept on top.
        for (const char* name : {"WM_NAME", "_NET_WM_NAME"})
            EXPECT_NE(property(window, name).find("= \"Quenlo Whisper\""), std::string::npos) << property(window, name);
        const std::string state = property(window, "_NET_WM_STATE");
        for (const char* kept_away : {"SKIP_TASKBAR", "ABOVE"})
            EXPECT_EQ(state.find(kept_away), std::string::npos) << kept_away << " in " << state;

        constexpr unsigned long FLAG_FUNCTIONS = 1, FLAG_DECORATIONS = 2;
        constexpr unsigned long FUNC_MOVE = 4, FUNC_CLOSE = 32;
        const auto hints = motif_hints(window);
        ASSERT_GE(hints.size(), 3u) << property(window, "_MOTIF_WM_HINTS");
        EXPECT_EQ(hints[0] & (FLAG_FUNCTIONS | FLAG_DECORATIONS), FLAG_FUNCTIONS | FLAG_DECORATIONS);
        EXPECT_EQ(hints[1], FUNC_MOVE | FUNC_CLOSE);
        EXPECT_EQ(hints[2], 0u) << "no frame asked of the window manager";
        // And none drawn: no border, no title bar, no buttons of the window manager's.
        EXPECT_NE(property(window, "_NET_FRAME_EXTENTS").find("= 0, 0, 0, 0"), std::string::npos)
            << property(window, "_NET_FRAME_EXTENTS");

        const auto layout = shell->layout(label);
        ASSERT_TRUE(layout);
        ASSERT_TRUE(layout->title_bar) << "no title bar of the window's own";
        EXPECT_EQ(layout->title_texts, std::vector<std::string>{"Quenlo Whisper"});
        ASSERT_EQ(layout->buttons.size(), 1u) << "only a close button";
        // The page keeps its full size below the title bar, which spans the window's width.
        EXPECT_EQ(layout->content.width, width);
        EXPECT_EQ(layout->content.height, height);
        EXPECT_LE(layout->title_bar->y + layout->title_bar->height, layout->content.y);
        EXPECT_EQ(layout->title_bar->width, width);
        EXPECT_EQ(shell->value(label, "[window.innerWidth,window.innerHeight]"),
                  "[" + std::to_string(width) + "," + std::to_string(height) + "]");
        EXPECT_TRUE(test::eventually([&] { return dark_title_bar(window, *layout); }))
            << "title bar background 0x" << std::hex
            << desktop().pixel(title_bar_spot(window, *layout).first, title_bar_spot(window, *layout).second).value_or(0);
    }

    // A spot of the title bar's background: left of its title, away from the button.
    std::pair<int, int> title_bar_spot(unsigned long window, const test::WindowLayout& layout)
    {
        const auto place = desktop().geometry(window);
        const test::Rect& bar = *layout.title_bar;
        return {place->x + bar.x + 8, place->y + bar.centre_y()};
    }

    // Dark as the page, with a light title and a light close icon.
    bool dark_title_bar(unsigned long window, const test::WindowLayout& layout)
    {
        const auto place = desktop().geometry(window);
        if (!place)
            return false;
        const auto [x, y] = title_bar_spot(window, layout);
        if (desktop().pixel(x, y) != 0x1C1C1Eu)
            return false;
        // The lightest pixel of a band across the bar's middle, outside and inside the button.
        const auto lightest = [&](int from, int to) {
            int best = 0;
            for (int column = from; column < to; ++column) {
                for (int row = -3; row <= 3; ++row) {
                    const auto colour = desktop().pixel(place->x + column, place->y + layout.title_bar->centre_y() + row);
                    if (!colour)
                        continue;
                    best = std::max(best, int(std::min({*colour >> 16, (*colour >> 8) & 0xFF, *colour & 0xFF})));
                }
            }
            return best;
        };
        const test::Rect& button = layout.buttons.front();
        return lightest(layout.title_bar->x, button.x) >= 0x70 && lightest(button.x, button.x + button.width) >= 0x70;
    }

    ShellSession* shell = nullptr;
};

TEST_F(Dialogs, OpenOnceComeBackRestoredAndCloseOnlyThemselves)
{
    // Chosen twice: one window, brought to the front, its page not loaded again.
    const unsigned long about = open(ABOUT, "ueber");
    ASSERT_NE(about, 0u);
    ASSERT_TRUE(shell->page_ready("ueber"));
    // Centred in the work area, title bar and page together.
    const auto area = desktop().work_area();
    const auto first = desktop().geometry(about);
    ASSERT_TRUE(area && first);
    EXPECT_LE(std::abs(2 * first->x + first->width - (2 * area->x + area->width)), 2) << first->x;
    EXPECT_LE(std::abs(2 * first->y + first->height - (2 * area->y + area->height)), 2) << first->y;
    EXPECT_TRUE(test::eventually([&] {
        return shell->value("ueber", "document.getElementById('version').textContent").find("1.0.0") != std::string::npos;
    })) << shell->value("ueber", "document.body.innerText");
    ASSERT_TRUE(shell->eval("ueber", "window.__marke=42").has_value());
    EXPECT_EQ(open(ABOUT, "ueber"), about);
    EXPECT_TRUE(test::eventually([&] { return desktop().has_focus(about); }));
    EXPECT_EQ(shell->value("ueber", "window.__marke"), "42");

    expect_no_minimise_maximise_or_resize(about, "ueber", 380, 470);

    // Both dialogs at once.
    const unsigned long apikey = open(API_KEY, "apikey");
    ASSERT_NE(apikey, 0u);
    ASSERT_TRUE(shell->page_ready("apikey"));
    EXPECT_TRUE(shell->env().visible("ueber"));
    expect_no_minimise_maximise_or_resize(apikey, "apikey", 400, 500);

    // Minimised by the system, it comes back restored and focused when chosen again.
    ASSERT_TRUE(desktop().xdotool({"windowminimize", "--sync", std::to_string(apikey)}));
    ASSERT_TRUE(test::eventually([&] { return !shell->env().visible("apikey"); }));
    EXPECT_EQ(open(API_KEY, "apikey"), apikey);
    EXPECT_TRUE(test::eventually([&] { return desktop().has_focus(apikey); }));

    // Each close request hides only its own window: the title bar's button, Alt+F4.
    ASSERT_TRUE(click_close_button(apikey, "apikey"));
    ASSERT_TRUE(test::eventually([&] { return !shell->env().visible("apikey"); }));
    EXPECT_TRUE(shell->env().visible("ueber"));
    ASSERT_TRUE(close(about));
    ASSERT_TRUE(test::eventually([&] { return !shell->env().visible("ueber"); }));
    EXPECT_EQ(desktop().windows_with_role("apikey"), std::vector<unsigned long>{apikey});

    // The hidden dialog's page still talks: nothing shows, nothing breaks.
    ASSERT_TRUE(shell->eval("apikey", "window.webkit.messageHandlers.quenlo.postMessage({typ:'abbrechen'});"
                                      "window.webkit.messageHandlers.quenlo.postMessage({typ:'bereit'})")
                    .has_value());
    EXPECT_TRUE(test::never_within(800ms, [&] { return shell->env().visible("apikey") || shell->env().visible("ueber"); }));

    // Moved by its title bar, closed with its button and chosen again: the same window with the
    // same page, where it was left.
    EXPECT_EQ(open(ABOUT, "ueber"), about);
    EXPECT_EQ(shell->value("ueber", "window.__marke"), "42");
    const auto before_drag = desktop().geometry(about);
    ASSERT_TRUE(before_drag);
    ASSERT_TRUE(drag_by_title_bar(about, "ueber", -260, -110))
        << "from " << before_drag->x << "," << before_drag->y << " to " << desktop().geometry(about)->x << ","
        << desktop().geometry(about)->y;
    const auto moved = desktop().geometry(about);
    ASSERT_TRUE(moved);
    EXPECT_TRUE(shell->env().visible("ueber"));
    ASSERT_TRUE(click_close_button(about, "ueber"));
    ASSERT_TRUE(test::eventually([&] { return !shell->env().visible("ueber"); }));
    EXPECT_EQ(open(ABOUT, "ueber"), about);
    EXPECT_TRUE(test::eventually([&] {
        const auto shown = desktop().geometry(about);
        return shown && shown->x == moved->x && shown->y == moved->y && shown->width == moved->width &&
               shown->height == moved->height;
    })) << "left at " << moved->x << "," << moved->y << ", back at " << desktop().geometry(about)->x << ","
        << desktop().geometry(about)->y;
    const auto layout = shell->layout("ueber");
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->content.width, 380);
    EXPECT_EQ(layout->content.height, 470);
}

}  // namespace
}  // namespace qw::app_test
