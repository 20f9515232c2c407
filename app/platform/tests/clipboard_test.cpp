// The clipboard backend against a real X server, with other programs (xclip and a helper owner)
// on the other side of every transfer.
#include "platform/clipboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <thread>

#include "clipboard_probe.h"
#include "clipboard_save_checks.h"
#include "patient_save_limits.h"
#include "platform/ui_thread.h"
#include "test_support.h"
#include "shared_display.h"

namespace qw::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto* shared_x =
    ::testing::AddGlobalTestEnvironment(
        new test::SharedDisplay([] { return platform::stop_ui_thread(test::patience); }));

std::string binary(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xFF);
    bytes[0] = '\0';  // data, not a string
    return bytes;
}

const ClipboardEntry* find(const std::vector<ClipboardEntry>& entries, const std::string& target)
{
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.target == target; });
    return found == entries.end() ? nullptr : &*found;
}

TEST(Clipboard, SavesEveryTargetTheOwnerOffersInItsOrder)
{
    const std::string image = binary(5000, 1);
    test::ClipboardOwner owner(test::ClipboardTargets{{"UTF8_STRING", "Grüße aus der Zwischenablage"},
                                {"text/plain;charset=utf-8", "Grüße aus der Zwischenablage"},
                                {"image/png", image}});
    ASSERT_TRUE(owner.ok());
    const auto before = Clock::now();
    const auto saved = save_clipboard(test::patient_save_limits());
    std::vector<std::string> names;
    for (const auto& entry : saved)
        names.push_back(entry.target);
    // The protocol's own targets are not data.
    EXPECT_EQ(names, (std::vector<std::string>{"UTF8_STRING", "text/plain;charset=utf-8", "image/png"}));
    // Its record: the list of targets, then each target, every one answered.
    const auto record = test::save_since(before);
    ASSERT_TRUE(record);
    EXPECT_TRUE(test::waited_as_limited(*record, test::patient_save_limits()));
    EXPECT_FALSE(record->gave_up);
    std::vector<std::string> asked;
    for (const auto& wait : record->waits) {
        EXPECT_TRUE(wait.answered) << wait.target;
        asked.push_back(wait.target);
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"", "UTF8_STRING", "text/plain;charset=utf-8", "image/png"}));
    ASSERT_NE(find(saved, "image/png"), nullptr);
    EXPECT_EQ(find(saved, "image/png")->data, image);
    EXPECT_EQ(find(saved, "image/png")->format, 8);
    EXPECT_EQ(find(saved, "UTF8_STRING")->data, "Grüße aus der Zwischenablage");
}

TEST(Clipboard, RestoredTargetsReadBackByteForByteInAnotherProgram)
{
    const std::string image = binary(3'000'000, 2);  // large enough to travel incrementally
    std::vector<ClipboardEntry> saved;
    {
        test::ClipboardOwner owner(test::ClipboardTargets{{"UTF8_STRING", "vorher"}, {"image/png", image}});
        ASSERT_TRUE(owner.ok());
        saved = save_clipboard(test::patient_save_limits());
    }
    ASSERT_EQ(saved.size(), 2u);
    ASSERT_TRUE(set_clipboard_text("dazwischen"));
    EXPECT_EQ(test::read_clipboard("UTF8_STRING"), "dazwischen");

    ASSERT_TRUE(restore_clipboard(saved));
    EXPECT_EQ(test::read_clipboard("UTF8_STRING"), "vorher");
    EXPECT_EQ(test::read_clipboard("image/png"), image);
    const auto targets = test::clipboard_targets();
    EXPECT_NE(std::find(targets.begin(), targets.end(), "image/png"), targets.end());
    EXPECT_EQ(std::find(targets.begin(), targets.end(), "text/plain"), targets.end());
}

TEST(Clipboard, TargetsOutsideTheSizeLimitsAreLeftOut)
{
    test::ClipboardOwner owner(test::ClipboardTargets{{"UTF8_STRING", "klein"}, {"image/png", binary(70'000, 3)}, {"application/x-leer", ""}});
    ASSERT_TRUE(owner.ok());
    ClipboardSaveLimits limits = test::patient_save_limits();
    limits.max_bytes = 65'536;
    const auto saved = save_clipboard(limits);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.front().target, "UTF8_STRING");

    // With the real limit the same picture is kept; the empty target never is.
    const auto all = save_clipboard(test::patient_save_limits());
    EXPECT_NE(find(all, "image/png"), nullptr);
    EXPECT_EQ(find(all, "application/x-leer"), nullptr);
}

TEST(Clipboard, TheDefaultSaveGivesTheOwnerTheShippedTimeForEachAnswer)
{
    const test::ClipboardTargets offered{{"UTF8_STRING", "Grüße"}, {"image/png", binary(5000, 6)}};
    test::ClipboardOwner owner(offered);
    ASSERT_TRUE(owner.ok());
    ASSERT_TRUE(start_ui_thread());
    const auto before = Clock::now();
    const auto saved = save_clipboard();
    const auto record = test::save_since(before);
    ASSERT_TRUE(record) << "the default save did not ask the owner";
    EXPECT_TRUE(test::waited_as_limited(*record, test::shipped_save_limits()));
    // On a busy machine the owner may answer too late; the record says which answers came in time,
    // and exactly those targets are saved.
    std::vector<std::string> answered;
    for (const auto& wait : record->waits)
        if (wait.answered && !wait.target.empty())
            answered.push_back(wait.target);
    std::vector<std::string> names;
    for (const auto& entry : saved)
        names.push_back(entry.target);
    EXPECT_EQ(names, answered);
    if (!record->gave_up)
        EXPECT_EQ(names, (std::vector<std::string>{"UTF8_STRING", "image/png"}));
}

TEST(Clipboard, AnOwnerThatNeverAnswersCostsOnlyTheTimeOut)
{
    test::ClipboardOwner owner(test::ClipboardTargets{}, /*silent=*/true);
    ASSERT_TRUE(owner.ok());
    ASSERT_TRUE(start_ui_thread());
    const auto before = Clock::now();
    const auto saved = save_clipboard();
    const auto returned = Clock::now();
    EXPECT_TRUE(saved.empty());
    // The save's own clock: it waited for the list of targets to a deadline 2 s after its wait
    // began, not the half minute a blocking clipboard read would wait, gave up once that had
    // passed, and returned then.
    const auto record = test::save_since(before);
    ASSERT_TRUE(record);
    EXPECT_TRUE(test::waited_as_limited(*record, test::shipped_save_limits()));
    ASSERT_EQ(record->waits.size(), 1u);
    EXPECT_TRUE(record->gave_up);
    EXPECT_FALSE(record->waits.front().answered);
    EXPECT_GE(record->waits.front().ended, record->waits.front().deadline);
    EXPECT_LE(record->waits.front().ended, returned);

    // Taking the clipboard over from it works all the same.
    ASSERT_TRUE(set_clipboard_text("neu"));
    EXPECT_EQ(test::read_clipboard("UTF8_STRING"), "neu");
}

TEST(Clipboard, AnEmptyClipboardSavesNothingAtOnce)
{
    // Another program owned it and went away: nobody owns it now.
    {
        test::ClipboardOwner owner(test::ClipboardTargets{{"UTF8_STRING", "weg"}});
        ASSERT_TRUE(owner.ok());
    }
    ASSERT_TRUE(test::clipboard_targets().empty());
    ASSERT_TRUE(start_ui_thread());
    // No waiting for an answer that cannot come: a time-out far longer than anything else here.
    ClipboardSaveLimits limits;
    limits.targets_timeout = 120s;
    const auto before = Clock::now();
    EXPECT_TRUE(save_clipboard(limits).empty());
    EXPECT_LT(Clock::now() - before, limits.targets_timeout);
}

TEST(Clipboard, TextGoesOutAsUtf8WithLineFeeds)
{
    const struct {
        const char* given;
        const char* offered;
    } cases[] = {
        {"a\nb", "a\nb"},
        {"a\r\nb\r\n", "a\nb\n"},
        {"a\rb", "a\rb"},  // a lone CR stays
        {"\r\r\n", "\r\n"},
        {"Grüße ⇧ 😀", "Grüße ⇧ 😀"},
        {"", ""},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(set_clipboard_text(c.given));
        EXPECT_EQ(test::read_clipboard("UTF8_STRING"), c.offered) << c.given;
        EXPECT_EQ(test::read_clipboard("text/plain;charset=utf-8"), c.offered) << c.given;
    }
    // The empty text is still a text on the clipboard.
    const auto targets = test::clipboard_targets();
    EXPECT_NE(std::find(targets.begin(), targets.end(), "UTF8_STRING"), targets.end());

    // Latin-1 readers get the text when it fits, and no garbled text when it does not.
    ASSERT_TRUE(set_clipboard_text("Grüße"));
    EXPECT_EQ(test::read_clipboard("STRING"), "Gr\xFC\xDF" "e");
    ASSERT_TRUE(set_clipboard_text("⇧"));
    EXPECT_EQ(test::read_clipboard("STRING"), std::nullopt);
    EXPECT_EQ(test::read_clipboard("TEXT"), "⇧");
}

TEST(Clipboard, OwnClipboardContentCanBeSavedToo)
{
    ASSERT_TRUE(set_clipboard_text("von uns"));
    const auto saved = save_clipboard(test::patient_save_limits());
    ASSERT_NE(find(saved, "UTF8_STRING"), nullptr);
    EXPECT_EQ(find(saved, "UTF8_STRING")->data, "von uns");
    ASSERT_TRUE(set_clipboard_text("anders"));
    ASSERT_TRUE(restore_clipboard(saved));
    EXPECT_EQ(test::read_clipboard("UTF8_STRING"), "von uns");
}

TEST(UiThread, RunsClosuresOnOneThreadAndWaitsForThem)
{
    ASSERT_TRUE(start_ui_thread());
    ASSERT_TRUE(start_ui_thread());  // a second start finds the running loop
    EXPECT_FALSE(on_ui_thread());
    std::thread::id ran_on;
    bool was_ui = false;
    ASSERT_TRUE(run_on_ui_thread([&] {
        ran_on = std::this_thread::get_id();
        was_ui = on_ui_thread();
    }));
    EXPECT_TRUE(was_ui);
    EXPECT_NE(ran_on, std::this_thread::get_id());

    // From several threads at once, each waits for its own closure.
    std::atomic<int> done{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            std::thread::id where;
            EXPECT_TRUE(run_on_ui_thread([&] { where = std::this_thread::get_id(); }));
            EXPECT_EQ(where, ran_on);
            ++done;
        });
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(done.load(), 8);
    EXPECT_FALSE(run_ui_loop().has_value());  // the loop already has its thread
}

}  // namespace
}  // namespace qw::platform
