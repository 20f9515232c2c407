// The notification-area icon in a real tray host (trayer on Xvfb with openbox): clicks and
// their positions, the menu on the right button, check items that only change when told, the
// image switch, and the icon coming back after the tray host restarts.
#include "platform/tray.h"

#include <gtest/gtest.h>

#include <mutex>

#include "desktop_environment.h"
#include "platform/ui_thread.h"
#include "test_support.h"

namespace qw::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Registered at static initialisation so gtest sets up the desktop before the first test; gtest
// owns the object, and the variable only exists to make the call run.
const auto* environment = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

// Shorthand for the desktop that the global environment holds, shared by every test in this file.
test::Desktop& desktop()
{
    return DesktopEnvironment::desktop();
}

// A square PNG of one colour, made by ImageMagick.
std::vector<std::uint8_t> png(const std::string& colour)
{
    // The temporary folder only has to outlive the conversion and the read. The bytes are copied
    // out before it goes away. EXPECT is used rather than ASSERT because gtest's ASSERT macros
    // only work in functions returning void.
    test::TempDir folder;
    const fs::path file = folder / "bild.png";
    // PNG32 makes ImageMagick write 8-bit RGBA, so the image always has an alpha channel whatever
    // the colour.
    EXPECT_EQ(test::run({"convert", "-size", "64x64", "xc:" + colour, "PNG32:" + file.string()}), 0);
    const std::string bytes = test::read_file(file);
    return {bytes.begin(), bytes.end()};
}

// The handlers run on the UI thread while the tests read on their own thread, so the mutex guards
// both vectors.
struct Recorded {
    std::mutex mutex;
    std::vector<TrayIconEvent> events;
    std::vector<std::string> menu;
};

// A global, because the handlers are captureless lambdas installed once for the whole suite.
Recorded recorded;

// The tests walk this menu by keyboard, so its order is part of the test. From the top it runs:
// erster, haken, separator, the disabled aus, letzter, then the submenu last.
std::vector<MenuEntry> menu()
{
    // The submenu has no id of its own. Its one check item starts checked, which the right-click
    // test relies on.
    MenuEntry sub{MenuEntry::Kind::Submenu, {}, "Untermenü", true, false, {}};
    sub.entries.push_back({MenuEntry::Kind::CheckItem, "wahl:a", "Wahl A", true, true, {}});
    return {
        {MenuEntry::Kind::Item, "erster", "Erster Eintrag", true, false, {}},
        {MenuEntry::Kind::CheckItem, "haken", "Mit Haken", true, false, {}},
        {MenuEntry::Kind::Separator, {}, {}, true, false, {}},
        {MenuEntry::Kind::Item, "aus", "Ausgegraut", false, false, {}},
        {MenuEntry::Kind::Item, "letzter", "Letzter Eintrag", true, false, {}},
        sub,
    };
}

class TrayIcon : public ::testing::Test {
protected:
    // One icon with id "qwtest" is created for the whole suite and never removed. Each test uses
    // it, and check marks set by one test stay for the next.
    static void SetUpTestSuite()
    {
        TrayIconOptions options;
        options.id = "qwtest";
        options.png = png("#202020");
        options.tooltip = "Test-Symbol";
        options.menu = menu();
        options.on_event = [](const TrayIconEvent& event) {
            std::lock_guard lock(recorded.mutex);
            recorded.events.push_back(event);
        };
        options.on_menu = [](std::string_view id) {
            std::lock_guard lock(recorded.mutex);
            recorded.menu.emplace_back(id);
        };
        auto created = create_tray_icon(std::move(options));
        ASSERT_TRUE(created.has_value()) << created.error();
    }

    // Only the recordings are reset per test; the icon, its image and its marks carry over.
    void SetUp() override
    {
        std::lock_guard lock(recorded.mutex);
        recorded.events.clear();
        recorded.menu.clear();
    }

    // The icon's window in the tray once it is embedded and has its place.
    std::optional<test::WindowGeometry> icon()
    {
        // Geometry is asked for only after embedding. If embedding never happens within
        // eventually's wait, the result is nullopt.
        if (!test::eventually([] { return tray_icon_embedded("qwtest"); }))
            return std::nullopt;
        return desktop().tray_icon("qwtest");
    }

    static std::string describe(const std::optional<test::WindowGeometry>& place)
    {
        if (!place)
            return "not found";
        // Gives e.g. "10,20 24x24", or "not found" when the icon has no place.
        return std::to_string(place->x) + "," + std::to_string(place->y) + " " + std::to_string(place->width) + "x" +
               std::to_string(place->height);
    }

    // The button events the icon reported, for a failure message.
    static std::string seen_events()
    {
        std::lock_guard lock(recorded.mutex);
        // E.g. "2 event(s): press of 0 at 12,12 release of 0 at 12,12". The button is printed as
        // its enum value, and Left is 0.
        std::string text = std::to_string(recorded.events.size()) + " event(s):";
        for (const TrayIconEvent& event : recorded.events)
            text += std::string(" ") + (event.state == TrayIconEvent::ButtonState::Down ? "press" : "release") + " of " +
                    std::to_string(static_cast<int>(event.button)) + " at " + std::to_string(int(event.x)) + "," +
                    std::to_string(int(event.y));
        return text;
    }

    std::vector<std::string> menu_ids()
    {
        std::lock_guard lock(recorded.mutex);
        return recorded.menu;
    }

    // Opens the menu with a right click on the icon and walks it with the keyboard once it is up.
    void choose(const test::WindowGeometry& at, const std::vector<std::string>& keys)
    {
        // A menu still open from an earlier choice would make the check below pass without this
        // click having opened anything.
        ASSERT_TRUE(test::eventually([] { return !desktop().popup_menu_shown(); }));
        // Button 3 is the right button in X.
        ASSERT_TRUE(desktop().click(at.x + at.width / 2, at.y + at.height / 2, 3));
        ASSERT_TRUE(test::eventually([] { return desktop().popup_menu_shown(); }))
            << "no menu after a right click at " << at.x + at.width / 2 << "," << at.y + at.height / 2 << " on the icon at "
            << at.x << "," << at.y << " " << at.width << "x" << at.height << " (now "
            << describe(desktop().tray_icon("qwtest")) << "); the icon saw " << seen_events();
        ASSERT_TRUE(desktop().tap_keys(keys, 80ms));
    }
};

TEST_F(TrayIcon, LeftClickIsReportedWithItsPhysicalPosition)
{
    const auto at = icon();
    ASSERT_TRUE(at.has_value());
    // The centre of the icon. The release must report exactly this point, in screen pixels.
    const int x = at->x + at->width / 2;
    const int y = at->y + at->height / 2;
    ASSERT_TRUE(desktop().click(x, y, 1));
    // At least a press and a release; index 0 and 1 are read below.
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(recorded.mutex);
        return recorded.events.size() >= 2;
    }));
    EXPECT_TRUE(menu_ids().empty()) << "a left click never opens the menu";
    std::lock_guard lock(recorded.mutex);
    const TrayIconEvent& press = recorded.events[0];
    const TrayIconEvent& release = recorded.events[1];
    EXPECT_EQ(press.state, TrayIconEvent::ButtonState::Down);
    EXPECT_EQ(release.kind, TrayIconEvent::Kind::Click);
    EXPECT_EQ(release.button, TrayIconEvent::Button::Left);
    EXPECT_EQ(release.state, TrayIconEvent::ButtonState::Up);
    EXPECT_EQ(release.x, x);
    EXPECT_EQ(release.y, y);
}

TEST_F(TrayIcon, DoubleClickIsReportedAsSuch)
{
    const auto at = icon();
    ASSERT_TRUE(at.has_value());
    // Two clicks 50 ms apart, 4 pixels inside the icon's corner. --sync waits until the pointer
    // has arrived.
    ASSERT_TRUE(desktop().xdotool({"mousemove", "--sync", std::to_string(at->x + 4), std::to_string(at->y + 4), "click",
                                   "--repeat", "2", "--delay", "50", "1"}));
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(recorded.mutex);
        for (const auto& event : recorded.events)
            if (event.kind == TrayIconEvent::Kind::DoubleClick)
                return true;
        return false;
    }));
}

TEST_F(TrayIcon, RightClickOpensTheMenuAndItemsReportTheirIds)
{
    const auto at = icon();
    ASSERT_TRUE(at.has_value());
    // The first Down highlights the first entry, "erster".
    choose(*at, {"Down", "Return"});
    ASSERT_TRUE(test::eventually([&] { return menu_ids() == std::vector<std::string>{"erster"}; }));

    // The greyed-out entry is skipped: four steps down from the top lead past it to the last one.
    choose(*at, {"Down", "Down", "Down", "Return"});
    // The count is checked, not the whole vector, because "erster" from the first choice is still
    // recorded.
    ASSERT_TRUE(test::eventually([&] { return menu_ids().size() == 2; }));
    EXPECT_EQ(menu_ids()[1], "letzter");

    // Into the submenu.
    choose(*at, {"Up", "Right", "Return"});
    ASSERT_TRUE(test::eventually([&] { return menu_ids().size() == 3; }));
    EXPECT_EQ(menu_ids()[2], "wahl:a");
    EXPECT_EQ(is_menu_item_checked("wahl:a"), true) << "clicking a check item leaves its mark to the handler";
}

TEST_F(TrayIcon, CheckItemsShowOnlyWhatTheApplicationSets)
{
    const auto at = icon();
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(is_menu_item_checked("haken"), false);
    // Two Downs reach "haken", the second entry.
    choose(*at, {"Down", "Down", "Return"});
    ASSERT_TRUE(test::eventually([&] { return menu_ids() == std::vector<std::string>{"haken"}; }));
    // The handler here only records the id, so the mark must stay as it was.
    EXPECT_EQ(is_menu_item_checked("haken"), false);
    EXPECT_TRUE(set_menu_item_checked("haken", true));
    EXPECT_EQ(is_menu_item_checked("haken"), true);
    EXPECT_TRUE(menu_ids().size() == 1) << "setting the mark is no click";
    EXPECT_FALSE(set_menu_item_checked("erster", true)) << "a plain item has no mark";
    // An unknown id gives nullopt, which is distinct from false for an unchecked item.
    EXPECT_EQ(is_menu_item_checked("fehlt"), std::nullopt);
}

TEST_F(TrayIcon, ImageSwitchShowsTheNewPicture)
{
    const auto at = icon();
    ASSERT_TRUE(at.has_value());
    const int x = at->x + at->width / 2;
    const int y = at->y + at->height / 2;
    // pixel compares as 0xRRGGBB, so "#8F5BEA" is expected as 0x8f5bea.
    ASSERT_TRUE(set_tray_icon_image("qwtest", png("#8F5BEA")));
    EXPECT_TRUE(test::eventually([&] { return desktop().pixel(x, y) == 0x8f5beau; }))
        << std::hex << desktop().pixel(x, y).value_or(0);
    // The original image is restored, since the icon is shared with the tests that follow.
    ASSERT_TRUE(set_tray_icon_image("qwtest", png("#202020")));
    EXPECT_TRUE(test::eventually([&] { return desktop().pixel(x, y) == 0x202020u; }));
    // Three bytes that do not start with the PNG signature.
    EXPECT_FALSE(set_tray_icon_image("qwtest", std::vector<std::uint8_t>{1, 2, 3})) << "not a PNG";
    EXPECT_FALSE(set_tray_icon_image("fehlt", png("#202020")));
}

TEST_F(TrayIcon, ComesBackWhenTheTrayHostRestarts)
{
    ASSERT_TRUE(icon().has_value());
    desktop().stop_tray();
    // Waiting for the icon to leave the tray first makes the check below see a fresh embedding,
    // not the old one.
    ASSERT_TRUE(test::eventually([] { return !tray_icon_embedded("qwtest"); }));
    ASSERT_TRUE(desktop().start_tray());
    EXPECT_TRUE(icon().has_value());
}

// Runs without the fixture. The icons made here are separate from "qwtest".
TEST(TrayIconErrors, BadImageAndTakenIdsAreRefused)
{
    TrayIconOptions bad;
    bad.id = "kaputt";
    // Only the start of the PNG signature, so the image cannot be read.
    bad.png = {0x89, 'P', 'N', 'G'};
    EXPECT_FALSE(create_tray_icon(bad).has_value());
    TrayIconOptions twice;
    twice.id = "zweimal";
    twice.png = png("#202020");
    EXPECT_TRUE(create_tray_icon(twice).has_value());
    // The same id a second time is refused even though the first icon was valid.
    EXPECT_FALSE(create_tray_icon(twice).has_value());
}

}  // namespace
}  // namespace qw::platform
