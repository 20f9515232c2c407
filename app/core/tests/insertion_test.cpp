// Insertion into a real focused application: a GTK window with a text entry on Xvfb receives the
// synthetic Ctrl+V, while other programs own and read the clipboard around it.
#include "core/dictation/insertion.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "clipboard_probe.h"
#include "clipboard_save_checks.h"
#include "core/dictation/worker_services.h"
#include "focused_entry.h"
#include "patient_save_limits.h"
#include "platform/ui_thread.h"
#include "test_support.h"
#include "shared_display.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto* shared_x =
    ::testing::AddGlobalTestEnvironment(
        new test::SharedDisplay([] { return platform::stop_ui_thread(test::patience); }));

using test::eventually;

std::string binary(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// The focused application.
using EntryWindow = test::FocusedEntry;

// Everything a user might have copied before dictating: text and a picture.
const test::ClipboardTargets USER_CLIPBOARD = {
    {"UTF8_STRING", "Rechnung Nr. 4711"},
    {"text/plain;charset=utf-8", "Rechnung Nr. 4711"},
    {"image/png", binary(20'000, 9)},
};

void expect_user_clipboard_back()
{
    EXPECT_EQ(test::read_clipboard("UTF8_STRING"), "Rechnung Nr. 4711");
    EXPECT_EQ(test::read_clipboard("text/plain;charset=utf-8"), "Rechnung Nr. 4711");
    EXPECT_EQ(test::read_clipboard("image/png"), USER_CLIPBOARD[2].second);
}

TEST(Insertion, PasteArrivesAtTheCaretAndTheUsersClipboardComesBack)
{
    test::ClipboardOwner owner(USER_CLIPBOARD);
    ASSERT_TRUE(owner.ok());
    EntryWindow window;
    ASSERT_TRUE(window.ready());

    const auto before = Clock::now();
    paste_text("Hallo Welt, grüß dich!", test::patient_save_limits());
    const auto took = Clock::now() - before;

    EXPECT_TRUE(eventually([&] { return window.text() == "Hallo Welt, grüß dich!"; })) << window.text();
    EXPECT_GE(took, 660ms);
    expect_user_clipboard_back();
    const auto record = test::save_since(before);
    ASSERT_TRUE(record);
    EXPECT_TRUE(test::waited_as_limited(*record, test::patient_save_limits()));
    EXPECT_FALSE(record->gave_up);
}

// The paste as the dictation worker makes it, with the limits the product ships. Whether the
// owner answered within them depends on the machine; the save's record says which answers came
// in time, and the clipboard afterwards must hold exactly what that allowed.
TEST(Insertion, TheWorkersPasteSavesTheUsersClipboardWithTheShippedLimits)
{
    test::ClipboardOwner owner(USER_CLIPBOARD);
    ASSERT_TRUE(owner.ok());
    EntryWindow window;
    ASSERT_TRUE(window.ready());

    const auto before = Clock::now();
    default_worker_services().paste_text("mit den echten Grenzen");
    EXPECT_TRUE(eventually([&] { return window.text() == "mit den echten Grenzen"; })) << window.text();
    const auto record = test::save_since(before);
    ASSERT_TRUE(record) << "the paste did not save the user's clipboard";
    EXPECT_TRUE(test::waited_as_limited(*record, test::shipped_save_limits()));
    EXPECT_TRUE(test::holds_what_was_saved(*record, USER_CLIPBOARD, "mit den echten Grenzen", test::read_clipboard));
}

TEST(Insertion, APictureCopiedWithXclipSurvivesThePaste)
{
    const std::string picture = binary(50'000, 4);
    test::TempDir folder;
    test::write_file(folder / "bild.png", picture);
    test::Child xclip({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", (folder / "bild.png").string()});
    ASSERT_TRUE(eventually([] { return test::read_clipboard("image/png").has_value(); }));
    EntryWindow window;
    ASSERT_TRUE(window.ready());

    paste_text("Bildunterschrift", test::patient_save_limits());
    EXPECT_TRUE(eventually([&] { return window.text() == "Bildunterschrift"; })) << window.text();
    EXPECT_EQ(test::read_clipboard("image/png"), picture);
    EXPECT_EQ(test::read_clipboard("UTF8_STRING"), std::nullopt);
}

TEST(Insertion, WithAnEmptyClipboardTheTextStaysOnIt)
{
    {
        test::ClipboardOwner gone(test::ClipboardTargets{{"UTF8_STRING", "weg"}});
    }
    ASSERT_TRUE(eventually([] { return test::clipboard_targets().empty(); }));
    EntryWindow window;
    ASSERT_TRUE(window.ready());

    paste_text("bleibt da");
    EXPECT_TRUE(eventually([&] { return window.text() == "bleibt da"; }));
    EXPECT_EQ(test::read_clipboard("UTF8_STRING"), "bleibt da");
}

TEST(Insertion, AnOwnerThatNeverAnswersDelaysThePasteOnlyBriefly)
{
    test::ClipboardOwner owner(test::ClipboardTargets{}, /*silent=*/true);
    ASSERT_TRUE(owner.ok());
    EntryWindow window;
    ASSERT_TRUE(window.ready());

    const auto before = Clock::now();
    default_worker_services().paste_text("trotzdem");
    EXPECT_TRUE(eventually([&] { return window.text() == "trotzdem"; }));
    // The save waited for the owner's list of targets to the shipped 2 s after its wait began,
    // not the half minute a blocking clipboard read would wait, and gave up there.
    const auto record = test::save_since(before);
    ASSERT_TRUE(record);
    EXPECT_TRUE(test::waited_as_limited(*record, test::shipped_save_limits()));
    EXPECT_EQ(record->waits.size(), 1u);
    EXPECT_TRUE(record->gave_up);
    // Nothing could be saved, so the dictated text stays.
    EXPECT_EQ(test::read_clipboard("UTF8_STRING"), "trotzdem");
}

TEST(Insertion, AWindowThatIgnoresCtrlVGetsNothingAndTheClipboardIsRestored)
{
    test::ClipboardOwner owner(USER_CLIPBOARD);
    ASSERT_TRUE(owner.ok());
    // No application has the focus.
    paste_text("ins Leere", test::patient_save_limits());
    expect_user_clipboard_back();
}

TEST(Insertion, AHugeTargetIsLeftOutAndTheRestComesBack)
{
    test::ClipboardTargets targets = USER_CLIPBOARD;
    targets.push_back({"image/bmp", binary(3'000'000, 5)});
    test::ClipboardOwner owner(targets);
    ASSERT_TRUE(owner.ok());
    EntryWindow window;
    ASSERT_TRUE(window.ready());

    platform::ClipboardSaveLimits limits = test::patient_save_limits();
    limits.max_bytes = 1'000'000;
    paste_text("klein genug", limits);
    EXPECT_TRUE(eventually([&] { return window.text() == "klein genug"; }));
    expect_user_clipboard_back();
    EXPECT_EQ(test::read_clipboard("image/bmp"), std::nullopt);
}

TEST(Insertion, SetClipboardTextLeavesTheTextThere)
{
    test::ClipboardOwner owner(USER_CLIPBOARD);
    ASSERT_TRUE(owner.ok());
    set_clipboard_text("Zeile 1\r\nZeile 2");
    EXPECT_EQ(test::read_clipboard("UTF8_STRING"), "Zeile 1\nZeile 2");
    EXPECT_EQ(test::read_clipboard("image/png"), std::nullopt);
    set_clipboard_text("");
    EXPECT_EQ(test::read_clipboard("UTF8_STRING"), "");
}

TEST(Insertion, TwoPastesInARowArriveInOrder)
{
    EntryWindow window;
    ASSERT_TRUE(window.ready());
    paste_text("eins ");
    paste_text("zwei");
    EXPECT_TRUE(eventually([&] { return window.text() == "eins zwei"; })) << window.text();
}

}  // namespace
}  // namespace qw
