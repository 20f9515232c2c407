// The real quenlo-whisper program on other screens than the usual one: a monitor with scale
// factor 2 (GDK_SCALE=2 for the program), a tray at the top or on the left so the work area
// does not start at 0,0, and a tray host that only starts after the program. The pill goes to
// the bottom centre of the work area and the panel beside the tray click, in physical pixels
// as the X server sees them.
#include <gtest/gtest.h>

#include "app_session.h"

namespace qw::app_test {
namespace {

struct Screen {
    std::string name;
    test::DesktopOptions desktop;
    int scale = 1;
};

void PrintTo(const Screen& screen, std::ostream* out)
{
    *out << screen.name;
}

class AppScreens : public ::testing::TestWithParam<Screen> {
protected:
    void TearDown() override
    {
        if (session && HasFailure())
            (void)session->desktop().screenshot((test::build_dir() / ("app_screens_" + GetParam().name + ".png")).string());
        app.reset();
        if (session)
            EXPECT_TRUE(test::eventually([&] { return session->engine_pids().empty(); }));
    }

    std::unique_ptr<AppSession> session;
    std::unique_ptr<test::Child> app;
};

TEST_P(AppScreens, PillAtTheBottomCentreAndPanelBesideTheClick)
{
    const Screen& screen = GetParam();
    session = std::make_unique<AppSession>(screen.desktop);
    ASSERT_TRUE(session->error.empty()) << session->error;
    app = session->start_with_env({"--autostart"}, {{"GDK_SCALE", std::to_string(screen.scale)}});
    ASSERT_TRUE(session->wait_until_ready()) << session->log() << app->stderr_text();
    test::Desktop& desktop = session->desktop();
    const auto area = desktop.work_area();
    ASSERT_TRUE(area);
    const int s = screen.scale;

    // Centred in the work area, its bottom 12 logical pixels above the work area's bottom.
    ASSERT_TRUE(desktop.xdotool({"keydown", "Control_R"}));
    EXPECT_TRUE(test::eventually([&] {
        const auto pill = session->window("pille");
        return pill && pill->viewable && pill->width == 480 * s && pill->height == 130 * s &&
               pill->x == area->x + area->width / 2 - 240 * s && pill->y == area->y + area->height - 130 * s - 12 * s;
    })) << "work area " << area->x << "," << area->y << " " << area->width << "x" << area->height << "; pill "
        << session->window("pille")->x << "," << session->window("pille")->y << " "
        << session->window("pille")->width << "x" << session->window("pille")->height;
    ASSERT_TRUE(desktop.xdotool({"keyup", "Control_R"}));
    ASSERT_TRUE(test::eventually([&] { return !session->visible("pille"); }));

    // Centred under the click, kept 6 px inside the work area, 8 px from the edge the tray is at.
    const auto icon = session->tray_icon();
    ASSERT_TRUE(icon);
    const int click_x = icon->x + icon->width / 2;
    const int click_y = icon->y + icon->height / 2;
    ASSERT_TRUE(session->click_tray());
    EXPECT_TRUE(test::eventually([&] {
        const auto panel = session->window("panel");
        if (!panel || !panel->viewable || panel->width != 320 * s)
            return false;
        const int lo = area->x + 6;
        const int hi = std::max(lo, area->x + area->width - panel->width - 6);
        const int x = std::clamp(click_x - panel->width / 2, lo, hi);
        const int y = click_y < area->y + area->height / 2 ? area->y + 8 : area->y + area->height - panel->height - 8;
        return panel->x == x && panel->y == y;
    })) << "click " << click_x << "," << click_y << "; panel " << session->window("panel")->x << ","
        << session->window("panel")->y << " " << session->window("panel")->width << "x"
        << session->window("panel")->height;
}

INSTANTIATE_TEST_SUITE_P(
    Screens, AppScreens,
    ::testing::Values(Screen{"scale2", {.screen = "3840x2160x24"}, 2}, Screen{"tray_top", {.tray_edge = "top"}, 1},
                      Screen{"tray_left", {.tray_edge = "left"}, 1}),
    [](const auto& info) { return info.param.name; });

TEST(AppTrayHost, StartedAfterTheProgramShowsItsIcon)
{
    AppSession session(test::DesktopOptions{.tray_edge = std::nullopt});
    ASSERT_TRUE(session.error.empty()) << session.error;
    // Without a panel: one placed before the tray's strip existed would lie over the icon.
    auto app = session.start({"--autostart"});
    ASSERT_TRUE(test::eventually([&] { return session.log_count("] Spracherkennung startet") > 0; }))
        << session.log() << app->stderr_text();
    ASSERT_TRUE(session.desktop().start_tray());
    ASSERT_TRUE(session.tray_icon().has_value()) << session.log() << app->stderr_text();

    // It is a working icon: a click opens the panel.
    ASSERT_TRUE(session.click_tray());
    EXPECT_TRUE(test::eventually([&] { return session.visible("panel"); }));
    EXPECT_TRUE(app->running());
}

}  // namespace
}  // namespace qw::app_test
