// The panel window inside the test program, on the real desktop: it is sent only a state that
// changed, follows the height its page reports, survives a close request, hides when it loses
// the focus, and takes no harm from its page's messages while it is hidden.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "key_tap.h"
#include "shell/panel.h"
#include "shell/tray_menu.h"
#include "shell_session.h"

namespace qw::app_test {
namespace {

// Counts the states the page is sent from now on: every push calls window.quenlo.update.
const char* COUNT_PUSHES =
    "(function(){if(window.__pushes===undefined){var update=window.quenlo.update;"
    "window.quenlo.update=function(){window.__pushes++;return update.apply(this,arguments);};}"
    "window.__pushes=0;})()";

std::string post(const std::string& message)
{
    return "window.webkit.messageHandlers.quenlo.postMessage(" + message + ")";
}

class Panel : public ::testing::Test {
protected:
    void SetUp() override
    {
        shell = shell_for_test();
        ASSERT_NE(shell, nullptr);
        ASSERT_TRUE(shell->page_ready("panel"));
        ASSERT_TRUE(shell->engine_ready());
        ASSERT_TRUE(shell->on_ui([] {
            if (!is_panel_visible())
                show_panel();
        }));
        ASSERT_TRUE(test::eventually([&] { return shell->env().visible("panel"); }));
        // The ready engine's state has been sent; nothing changes from here on, so every push
        // that reaches the page after the pause is one we caused.
        ASSERT_TRUE(test::eventually([&] {
            std::lock_guard lock(state().last_panel_json_mutex);
            return state().panel_ready.load() &&
                   state().last_panel_json.find("\"status\":\"Bereit\"") != std::string::npos;
        }));
        let_refreshes_run();
        ASSERT_TRUE(shell->eval("panel", COUNT_PUSHES).has_value());
    }

    void TearDown() override
    {
        if (shell != nullptr && HasFailure())
            (void)desktop().screenshot((test::build_dir() / "shell_panel_failure.png").string());
    }

    AppState& state() { return shell->state(); }
    test::Desktop& desktop() { return shell->desktop(); }

    int pushes()
    {
        const auto count = nlohmann::json::parse(shell->value("panel", "window.__pushes"), nullptr, false);
        return count.is_number_integer() ? count.get<int>() : -1;
    }

    double panel_height()
    {
        std::lock_guard lock(state().panel_height_mutex);
        return state().panel_height;
    }

    std::chrono::steady_clock::time_point hidden_at()
    {
        std::lock_guard lock(state().panel_hidden_at_mutex);
        return state().panel_hidden_at;
    }

    bool panel_shown() { return is_panel_visible() && shell->env().visible("panel"); }
    bool panel_gone() { return !is_panel_visible() && !shell->env().visible("panel"); }

    // Lets the ticker's refresh run a few times (it comes every fifth tick of 60 ms).
    static void let_refreshes_run() { std::this_thread::sleep_for(800ms); }

    ShellSession* shell = nullptr;
};

TEST_F(Panel, IsSentOnlyChangedStatesAndTakesTheReportedHeight)
{
    // An unchanged state is not sent again, however often a push is asked for.
    for (int i = 0; i < 3; ++i)
        push_panel_state();
    let_refreshes_run();
    EXPECT_EQ(pushes(), 0);

    // Hidden and shown again, the page gets the current state once.
    ASSERT_TRUE(shell->on_ui([] { hide_panel(); }));
    ASSERT_TRUE(test::eventually([&] { return panel_gone(); }));
    ASSERT_TRUE(shell->on_ui([] { show_panel(); }));
    ASSERT_TRUE(test::eventually([&] { return panel_shown() && pushes() == 1; })) << pushes();
    let_refreshes_run();
    EXPECT_EQ(pushes(), 1);

    // The push asked the page for its height; the window follows that report.
    const auto reported = nlohmann::json::parse(shell->value("panel", "document.body.scrollHeight"), nullptr, false);
    ASSERT_TRUE(reported.is_number());
    const double expected = std::clamp(reported.get<double>(), 200.0, 900.0);
    EXPECT_TRUE(test::eventually([&] { return std::abs(panel_height() - expected) <= 1.0; }))
        << panel_height() << " for a page of " << reported;

    // Reports: limited to 200..900, a change of 1 px or less ignored; the real window follows,
    // its bottom 8 px above the work area's, 12 px from its right edge.
    struct Case {
        double report;
        double stored;
    };
    const Case cases[] = {{150, 200}, {1000, 900}, {450, 450}, {450.8, 450}, {449, 450}, {452.5, 452.5}};
    const auto area = desktop().work_area();
    ASSERT_TRUE(area);
    for (const Case& c : cases) {
        set_panel_height(c.report);
        EXPECT_EQ(panel_height(), c.stored) << "report " << c.report;
        EXPECT_TRUE(test::eventually([&] {
            const auto panel = shell->env().window("panel");
            return panel && panel->height == int(c.stored) && panel->width == 320 &&
                   panel->y + panel->height == area->y + area->height - 8 &&
                   panel->x + panel->width == area->x + area->width - 12;
        })) << "report " << c.report << ": " << shell->env().window("panel")->height;
    }
    EXPECT_EQ(pushes(), 1) << "a height report provokes no push";

    // A hidden panel stores the report and stays hidden.
    ASSERT_TRUE(shell->on_ui([] { hide_panel(); }));
    ASSERT_TRUE(test::eventually([&] { return panel_gone(); }));
    set_panel_height(300);
    EXPECT_EQ(panel_height(), 300);
    let_refreshes_run();
    EXPECT_TRUE(panel_gone());
}

// The page reports its height after each state and on its own between states; reports sent one
// after the other are taken in that order, so the window ends at the height the page has now.
TEST_F(Panel, HeightReportsSentInARowLeaveTheWindowAtTheLastOne)
{
    ASSERT_TRUE(shell->eval("panel", "for(var i=0;i<40;i++)" + post("{typ:'groesse',h:400+5*i}") + ";true"));
    EXPECT_TRUE(test::eventually([&] {
        const auto panel = shell->env().window("panel");
        return panel_height() == 595 && panel && panel->height == 595;
    })) << "stored " << panel_height() << ", window " << shell->env().window("panel")->height;
}

TEST_F(Panel, ShowsAStateThatChangedWhileHiddenAtOnceAndFollowsChangesWhileShown)
{
    // What the core does when it changes what the panel shows: change it, empty the cache, and
    // leave the sending to the next refresh.
    const auto switch_correction = [&] {
        bool now = false;
        {
            std::lock_guard lock(state().settings_mutex);
            now = state().settings.korrektur = !state().settings.korrektur;
        }
        invalidate_panel(state());
        return now ? "\"true\"" : "\"false\"";
    };
    const auto page_switch = [&] { return shell->value("panel", "$('korrektur').getAttribute('aria-pressed')"); };

    ASSERT_TRUE(shell->on_ui([] { hide_panel(); }));
    ASSERT_TRUE(test::eventually([&] { return panel_gone(); }));
    const std::string while_hidden = switch_correction();
    let_refreshes_run();
    EXPECT_EQ(pushes(), 0) << "a hidden panel is sent nothing";
    EXPECT_NE(page_switch(), while_hidden);

    // Shown: the state is there with the showing, not with a refresh that may come later.
    ASSERT_TRUE(shell->on_ui([] {
        show_panel();
        // Queued in the same turn of the UI thread, so it runs after what the showing sent and
        // before anything a refresh could send.
        platform::eval_script("panel", "window.__nachZeigen=$('korrektur').getAttribute('aria-pressed')");
    }));
    ASSERT_TRUE(test::eventually([&] { return panel_shown() && pushes() == 1; })) << pushes();
    EXPECT_EQ(shell->value("panel", "window.__nachZeigen"), while_hidden);

    // While it is shown, the refresh carries a change to it without being asked; also after a
    // hide and a show in one turn of the loop, and after a close request hid it.
    const std::string while_shown = switch_correction();
    EXPECT_TRUE(test::eventually([&] { return page_switch() == while_shown; })) << page_switch();
    ASSERT_TRUE(shell->on_ui([] {
        hide_panel();
        show_panel();
    }));
    ASSERT_TRUE(test::eventually([&] { return panel_shown(); }));
    const std::string after_both = switch_correction();
    EXPECT_TRUE(test::eventually([&] { return page_switch() == after_both; })) << page_switch();

    const auto panel_window = desktop().windows_with_role("panel");
    ASSERT_EQ(panel_window.size(), 1u);
    ASSERT_TRUE(test::eventually([&] { return desktop().is_active(panel_window.front()); }))
        << desktop().focus_report();
    const std::string before = desktop().focus_report();
    const auto pressed = test::press_keys(desktop().display(), {"Alt_L", "F4"});
    ASSERT_TRUE(pressed) << pressed.error();
    ASSERT_TRUE(test::eventually([&] { return panel_gone(); }))
        << "panel 0x" << std::hex << panel_window.front() << std::dec << "; before Alt+F4: " << before
        << "; now: " << desktop().focus_report();
    const std::string after_close = switch_correction();
    ASSERT_TRUE(shell->on_ui([] { show_panel(); }));
    ASSERT_TRUE(test::eventually([&] { return panel_shown() && page_switch() == after_close; })) << page_switch();
    const std::string last = switch_correction();
    EXPECT_TRUE(test::eventually([&] { return page_switch() == last; })) << page_switch();
}

TEST_F(Panel, CloseRequestAndFocusLossOnlyHideIt)
{
    const auto panel_window = desktop().windows_with_role("panel");
    ASSERT_EQ(panel_window.size(), 1u);
    ASSERT_TRUE(test::eventually([&] { return desktop().is_active(panel_window.front()); }))
        << desktop().focus_report();
    ASSERT_TRUE(shell->eval("panel", "window.__marke=7").has_value());

    // Alt+F4 hides the window; it is the same window with the same page when it comes back.
    auto before = hidden_at();
    const std::string focus_before = desktop().focus_report();
    const auto pressed = test::press_keys(desktop().display(), {"Alt_L", "F4"});
    ASSERT_TRUE(pressed) << pressed.error();
    ASSERT_TRUE(test::eventually([&] { return panel_gone(); }))
        << "panel 0x" << std::hex << panel_window.front() << std::dec << "; before Alt+F4: " << focus_before
        << "; now: " << desktop().focus_report();
    EXPECT_GT(hidden_at(), before);
    // (The window manager hands the window back to the root window; a look in between misses it.)
    EXPECT_TRUE(test::eventually([&] { return desktop().windows_with_role("panel") == panel_window; }));

    // Shown again at once, while the focus-out of the close may still be on its way: it stays.
    before = hidden_at();
    ASSERT_TRUE(shell->on_ui([] { show_panel(); }));
    ASSERT_TRUE(test::eventually([&] { return panel_shown() && desktop().has_focus(panel_window.front()); }))
        << "shown " << is_panel_visible() << ", viewable " << shell->env().visible("panel") << ", hidden again "
        << (hidden_at() > before);
    EXPECT_EQ(shell->value("panel", "window.__marke"), "7");
    EXPECT_TRUE(test::eventually([&] { return pushes() == 1; })) << pushes();

    // Another window takes the focus: the panel hides.
    before = hidden_at();
    const unsigned long entry = shell->env().start_entry_window();
    ASSERT_NE(entry, 0u);
    EXPECT_TRUE(test::eventually([&] { return panel_gone(); }));
    EXPECT_GT(hidden_at(), before);

    // Asked to show while it is being hidden (a hide and a show in one turn of the loop, as when
    // a focus loss and a tray click meet): it ends shown, focused and with its state.
    ASSERT_TRUE(shell->on_ui([] {
        show_panel();
        hide_panel();
        show_panel();
    }));
    before = hidden_at();  // the hide of that turn
    EXPECT_TRUE(test::eventually([&] { return panel_shown() && desktop().has_focus(panel_window.front()); }))
        << "shown " << is_panel_visible() << ", viewable " << shell->env().visible("panel") << ", hidden again "
        << (hidden_at() > before) << "; " << desktop().focus_report();
    EXPECT_TRUE(test::eventually([&] { return pushes() == 3; })) << pushes();
    let_refreshes_run();
    EXPECT_TRUE(panel_shown());

    // A tray click in the same moment as the focus loss that hid the panel leaves it hidden (the
    // click was meant to close it); one after the guard time opens it beside the click.
    const auto area = desktop().work_area();
    ASSERT_TRUE(area);
    platform::TrayIconEvent click;
    click.x = area->x + area->width - 20;
    click.y = area->y + area->height + 10;
    ASSERT_TRUE(test::eventually([&] { return panel_shown() && desktop().has_focus(panel_window.front()); }));
    ASSERT_TRUE(shell->on_ui([click] {
        hide_panel();  // as the focus loss that the click causes
        on_tray_icon_event(click);
    }));
    // The hiding reaches the screen when the machine gets to it; after that the panel stays away.
    EXPECT_TRUE(test::eventually([&] { return panel_gone(); }));
    EXPECT_TRUE(test::never_within(800ms, [&] { return is_panel_visible() || shell->env().visible("panel"); }));
    ASSERT_TRUE(shell->on_ui([click] { on_tray_icon_event(click); }));
    EXPECT_TRUE(test::eventually([&] {
        const auto panel = shell->env().window("panel");
        return panel_shown() && panel && panel->x + panel->width == area->x + area->width - 6;
    })) << "shown " << is_panel_visible() << ", viewable " << shell->env().visible("panel") << ", right edge "
        << shell->env().window("panel")->x + shell->env().window("panel")->width;
    {
        std::lock_guard lock(state().tray_click_position_mutex);
        state().tray_click_position.reset();
    }

    // Messages its page sends while it is hidden: stored where they store, nothing shown or sent.
    ASSERT_TRUE(desktop().xdotool({"windowactivate", "--sync", std::to_string(entry)}));
    ASSERT_TRUE(test::eventually([&] { return panel_gone(); }));
    before = hidden_at();
    const int sent = pushes();
    for (const char* message : {"{typ:'schliessen'}", "{typ:'bereit'}", "{typ:'groesse',h:480}", "{typ:'korrektur',an:true}"})
        ASSERT_TRUE(shell->eval("panel", post(message)).has_value()) << message;
    EXPECT_TRUE(test::eventually([&] { return panel_height() == 480; }));
    let_refreshes_run();
    EXPECT_TRUE(panel_gone());
    EXPECT_EQ(hidden_at(), before) << "hiding a hidden panel is no new hide";
    EXPECT_EQ(pushes(), sent);
    EXPECT_TRUE(desktop().has_focus(entry));
}

}  // namespace
}  // namespace qw::app_test
