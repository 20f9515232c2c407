// The application's windows inside the test program (setup_app on a real desktop): the panel
// and its state pushes, the pill shown and placed while a dictation records, the dialogs.
#include <gtest/gtest.h>

#include "shell/panel.h"
#include "shell_session.h"

namespace qw::app_test {
namespace {

TEST(ShellWindows, PanelPageReceivesTheStateAfterItsReadyMessage)
{
    ShellSession* shell = shell_for_test();
    ASSERT_NE(shell, nullptr);
    ASSERT_TRUE(shell->page_ready("panel"));
    ASSERT_TRUE(shell->engine_ready());
    EXPECT_TRUE(test::eventually([&] { return shell->value("panel", "document.getElementById('status').textContent") == "\"Bereit\""; }))
        << shell->value("panel", "document.getElementById('status').textContent");
    // The page's first text is "Bereit" too; its ready message may still be on its way.
    EXPECT_TRUE(test::eventually([&] { return shell->state().panel_ready.load(); }));
    EXPECT_TRUE(shell->env().visible("panel"));
    EXPECT_FALSE(shell->env().visible("pille"));
}

}  // namespace
}  // namespace qw::app_test
