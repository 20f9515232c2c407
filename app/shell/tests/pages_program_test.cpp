// The panel's quit button in the real program: the page's message ends the process with exit
// code 0 and takes the engine with it. (The page side of every other message is tested inside
// a test program; quitting would end that program.)
#include <gtest/gtest.h>

#include "app_session.h"

namespace qw::app_test {
namespace {

TEST(PanelButtonsInTheProgram, QuitButtonEndsTheProgramAndItsEngine)
{
    AppSession session;
    ASSERT_EQ(session.error, "");
    auto app = session.start();
    ASSERT_TRUE(session.wait_until_ready()) << session.log() << app->stderr_text();
    ASSERT_TRUE(test::within(30s, [&] { return session.visible("panel"); }));
    ASSERT_FALSE(session.engine_pids().empty());
    auto panel = session.window("panel");
    ASSERT_TRUE(panel);

    // The quit button is the header's last 26 px button: the card lies 6 px inside the window
    // with a 1 px border, the header keeps 12 px to the right and 11 px above.
    const int x = panel->x + 6 + 308 - 1 - 12 - 13;
    const int y = panel->y + 6 + 1 + 11 + 13;
    ASSERT_TRUE(session.desktop().click(x, y));
    const auto code = app->wait(20s);
    ASSERT_TRUE(code) << "still running after the click on the quit button";
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(session.log_count("] Beendet (Knopf im Fenster).\n"), 1u) << session.log();
    EXPECT_TRUE(test::within(10s, [&] { return session.engine_pids().empty(); }));
}

}  // namespace
}  // namespace qw::app_test
