// Where the panel and the pill go on a monitor: the arithmetic in physical pixels, with the
// examples of the design and the edges (narrow work areas, taskbars at the top, monitors that
// do not start at 0,0, fractional and double scale factors).
#include <gtest/gtest.h>

#include <cmath>

#include "shell/panel.h"
#include "shell/status_ticker.h"

namespace qw {
namespace {

using platform::Monitor;
using Click = std::optional<std::pair<double, double>>;

// One placement row: the monitor's first four values act as the work area's x, y, width and height
// in physical pixels, the last as the scale, and expected is the panel's top-left corner.
struct PanelCase {
    const char* name;
    Monitor monitor;
    double panel_height;
    Click click;
    PanelPlacement expected;
};

// The rows show a panel 320 logical px wide, scaled to physical, with unscaled margins. Without a
// click, it sits 12 px from the right and 8 px above the bottom: 1920 − 320 − 12 = 1588 and 1032 −
// 600 − 8 = 424.
TEST(PanelPlacement, FollowsTheClickInsideTheWorkArea)
{
    // A click centres the panel under it, clamped 6 px inside either side, with the left edge
    // winning when both cannot hold (106, not 74). A click at or below the work area's middle puts
    // it 8 px above the bottom (1000 − 400 − 8 = 592 for y 500 of 1000). One above the middle puts
    // it 8 px below the top.
    const PanelCase cases[] = {
        {"click on a taskbar below, clamped to the right", {0, 0, 1920, 1032, 1.0}, 600, std::pair{1800.0, 1060.0}, {1594, 424}},
        {"no click: lower right corner", {0, 0, 1920, 1032, 1.0}, 600, std::nullopt, {1588, 424}},
        {"scale 1.5: physical size, margins unscaled", {0, 0, 2880, 1548, 1.5}, 600, std::pair{2700.0, 1590.0}, {2394, 640}},
        {"click in the middle: centred under it", {0, 0, 1920, 1032, 1.0}, 400, std::pair{900.0, 1040.0}, {740, 624}},
        {"click near the left edge: 6 px margin", {0, 0, 1920, 1032, 1.0}, 400, std::pair{20.0, 1040.0}, {6, 624}},
        {"taskbar at the top: 8 px below the work area's top", {0, 40, 1920, 1040, 1.0}, 400, std::pair{1000.0, 20.0}, {840, 48}},
        {"click exactly at half height goes below", {0, 0, 1920, 1000, 1.0}, 400, std::pair{1000.0, 500.0}, {840, 592}},
        {"click just above half height goes up", {0, 0, 1920, 1000, 1.0}, 400, std::pair{1000.0, 499.0}, {840, 8}},
        {"second monitor to the right", {1920, 0, 1280, 984, 1.0}, 500, std::pair{3100.0, 1000.0}, {2874, 476}},
        {"second monitor without a click", {1920, 0, 1280, 984, 1.0}, 500, std::nullopt, {2868, 476}},
        {"monitor above another", {0, -1080, 1920, 1040, 1.0}, 300, std::pair{100.0, -10.0}, {6, -348}},
        {"scale 2", {0, 0, 3840, 2112, 2.0}, 600, std::pair{3700.0, 2150.0}, {3194, 904}},
        {"work area narrower than the panel: left edge wins", {100, 0, 300, 800, 1.0}, 300, std::pair{390.0, 790.0}, {106, 492}},
        {"odd physical width without a click", {0, 0, 1920, 1032, 1.25}, 600, std::nullopt, {1508, 274}},
    };
    for (const PanelCase& c : cases)
        EXPECT_EQ(panel_placement(c.monitor, c.panel_height, c.click), c.expected) << c.name;
}

// Clicks far out of range clamp like any other: 1e12 ends at the right limit 1920 − 320 − 6 =
// 1594, while −1e12 and NaN end at the left limit 6.
TEST(PanelPlacement, ExtremeValuesSaturateInsteadOfOverflowing)
{
    const Monitor monitor{0, 0, 1920, 1032, 1.0};
    // A click far outside any screen still lands inside the work area.
    EXPECT_EQ(panel_placement(monitor, 600, std::pair{1e12, -1e12}).x, 1594);
    EXPECT_EQ(panel_placement(monitor, 600, std::pair{-1e12, 1e12}).x, 6);
    EXPECT_EQ(panel_placement(monitor, 600, std::pair{std::nan(""), 10.0}).x, 6);
}

// Expected is the pill's top-left corner in physical pixels.
struct PillCase {
    const char* name;
    Monitor monitor;
    PillPosition expected;
};

TEST(PillPosition, CentredAboveTheWorkAreasBottom)
{
    const PillCase cases[] = {
        {"scale 1.5 example", {0, 0, 2560, 1380, 1.5}, {920, 1167}},
        {"scale 1", {0, 0, 1920, 1048, 1.0}, {720, 906}},
        {"scale 2", {0, 0, 3840, 2096, 2.0}, {1440, 1812}},
        {"work area with a panel at the top", {0, 32, 1920, 1048, 1.0}, {720, 938}},
        {"monitor to the right", {1920, 0, 1280, 1024, 1.0}, {2320, 882}},
        {"odd width: integer halves", {0, 0, 1921, 1000, 1.0}, {720, 858}},
        {"scale 1.25: each product truncated", {0, 0, 2400, 1300, 1.25}, {900, 1123}},
    };
    for (const PillCase& c : cases)
        EXPECT_EQ(pill_position(c.monitor), c.expected) << c.name;
}

}  // namespace
}  // namespace qw
