// The road of one dictation, end to end and headless but real: the right Ctrl key held on a
// private X server, German speech played into a virtual PulseAudio microphone, the real engine
// with a synthetic model (random weights: it produces arbitrary syllables, so the tests compare
// what arrived in the focused entry with what the worker stored, not with the spoken words),
// and a GTK entry window as the focused application that first owns the clipboard.
#include <gtest/gtest.h>

#include <csignal>

#include "core/app_state.h"
#include "clipboard_probe.h"
#include "clipboard_save_checks.h"
#include "core/capture/push_to_talk.h"
#include "core/dictation/insertion.h"
#include "core/dictation/worker_services.h"
#include "core/speech/engine_supervisor.h"
#include "desktop_session_gtest.h"

namespace qw {
namespace {

using namespace std::chrono_literals;
using e2e::DesktopSession;
using e2e::count_of;
using test::eventually;

// Unicode scalar values, as the worker counts them.
std::size_t characters(const std::string& text)
{
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Lines the worker writes for a job that reached it.
std::size_t worker_lines(const std::string& log)
{
    return count_of(log, "] Diktat fertig in ") + count_of(log, "] Kein Text erkannt.") +
           count_of(log, "] Diktat verworfen (kein Ton).") + count_of(log, "] Fehler bei der Verarbeitung");
}

class Dictation : public ::testing::Test {
protected:
    DesktopSession* session = nullptr;
    std::size_t log_before = 0;

    void SetUp() override
    {
        session = e2e::session_for_test();
        ASSERT_NE(session, nullptr);
        e2e::clock_offset_seconds = 0;
        ASSERT_TRUE(session->settle());
        log_before = session->log_text().size();
    }

    void TearDown() override
    {
        if (session == nullptr)
            return;
        (void)session->key("keyup", "Control_R");
        e2e::clock_offset_seconds = 0;
        EXPECT_TRUE(session->settle());
    }

    std::string new_log() { return session->log_text().substr(log_before); }

    // Presses the key and waits until the recorder runs (the first press opens the microphone).
    void press()
    {
        ASSERT_TRUE(session->key("keydown", "Control_R"));
        ASSERT_TRUE(eventually([&] { return session->recording(); })) << new_log();
    }

    // Holds the key while the sentence is spoken, lets go, and waits for the worker's verdict.
    void dictate(const std::string& sentence)
    {
        press();
        ASSERT_TRUE(session->say(session->speech(sentence)));
        ASSERT_TRUE(session->key("keyup", "Control_R"));
        ASSERT_TRUE(eventually([&] { return worker_lines(new_log()) == 1 && !session->state().busy.load(); }))
            << new_log();
    }
};

TEST_F(Dictation, ReleasedKeyPastesTheTextAndRestoresTheClipboard)
{
    // What the user copied last: a text and a non-text target (a dictation before this one may
    // have left its text there).
    const test::ClipboardTargets user_clipboard{{"UTF8_STRING", e2e::CLIPBOARD_TEXT},
                                                {e2e::BINARY_TARGET, e2e::CLIPBOARD_BINARY}};
    test::ClipboardOwner copied(user_clipboard);
    ASSERT_TRUE(copied.ok());
    const auto history_before = session->history();
    const std::string entry_before = session->entry_text();

    const auto before = std::chrono::steady_clock::now();
    dictate("Hallo, das ist ein Test.");

    const std::string log = new_log();
    ASSERT_EQ(count_of(log, "] Diktat fertig in "), 1u) << "the random model gave no usable text:\n" << log;
    const auto history = session->history();
    ASSERT_EQ(history.size(), history_before.size() + 1);
    const Eintrag& entry = history.front();
    EXPECT_FALSE(entry.text.empty());
    EXPECT_EQ(entry.datum, format_now("%Y-%m-%d"));

    // The pasted text is exactly what the worker recorded, at the caret of the focused entry.
    EXPECT_TRUE(eventually([&] { return session->entry_text() == entry_before + entry.text; }))
        << "entry: " << session->entry_text() << "\nhistory: " << entry.text;
    EXPECT_NE(log.find(" (" + std::to_string(characters(entry.text)) + " Zeichen).\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(entry.text), std::string::npos) << "the dictated text must not be logged";

    // The worker's paste saved the user's clipboard with the limits the product ships. Whether
    // the owner answered within them depends on the machine; its record says which answers came
    // in time, and those targets are back byte for byte (on a quiet machine: the text and the
    // non-text target).
    const auto record = test::save_since(before);
    ASSERT_TRUE(record) << "the paste did not save the user's clipboard";
    EXPECT_TRUE(test::waited_as_limited(*record, test::shipped_save_limits()));
    EXPECT_TRUE(test::holds_what_was_saved(*record, user_clipboard, entry.text,
                                           [&](const std::string& target) { return session->clipboard(target); }));

    // The history reached the settings file.
    EXPECT_NE(test::read_file(data_dir() / "einstellungen.json").find("\"datum\""), std::string::npos);
}

TEST_F(Dictation, SecondDictationWhileTheFirstIsTranscribedArrivesAfterIt)
{
    const auto history_before = session->history();
    const std::string entry_before = session->entry_text();
    for (const char* sentence : {"Erstens.", "Zweitens kommt danach."}) {
        press();
        ASSERT_TRUE(session->say(session->speech(sentence)));
        ASSERT_TRUE(session->key("keyup", "Control_R"));
        ASSERT_TRUE(eventually([&] { return !session->recording(); }));
    }
    ASSERT_TRUE(eventually([&] { return worker_lines(new_log()) == 2 && !session->state().busy.load(); }))
        << new_log();
    ASSERT_EQ(count_of(new_log(), "] Diktat fertig in "), 2u) << new_log();
    const auto history = session->history();
    ASSERT_EQ(history.size(), history_before.size() + 2);
    // Newest first in the history; at the caret in the order they were spoken.
    EXPECT_TRUE(eventually([&] { return session->entry_text() == entry_before + history[1].text + history[0].text; }))
        << "entry: " << session->entry_text();
}

TEST_F(Dictation, WithInsertionOffTheTextStaysOnTheClipboard)
{
    {
        std::lock_guard lock(session->state().settings_mutex);
        session->state().settings.einfuegen = false;
    }
    const std::string entry_before = session->entry_text();
    dictate("Bitte nur kopieren.");
    {
        std::lock_guard lock(session->state().settings_mutex);
        session->state().settings.einfuegen = true;
    }
    ASSERT_EQ(count_of(new_log(), "] Diktat fertig in "), 1u) << new_log();
    const std::string text = session->history().front().text;
    EXPECT_EQ(session->clipboard("UTF8_STRING"), text);
    // A paste would have arrived by now.
    EXPECT_TRUE(test::never_within(700ms, [&] { return session->entry_text() != entry_before; }))
        << session->entry_text();
}

TEST_F(Dictation, AnotherKeyWhileHoldingDiscardsTheRecording)
{
    const auto history_before = session->history();
    const std::string entry_before = session->entry_text();
    press();
    auto voice = session->say_in_background(session->speech("Das hier wird verworfen."));
    std::this_thread::sleep_for(700ms);
    // A shortcut of the user (F5, which the entry ignores), held as long as a person would.
    ASSERT_TRUE(session->key("keydown", "F5"));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(session->key("keyup", "F5"));
    ASSERT_TRUE(eventually([&] { return count_of(new_log(), "] Aufnahme verworfen (Tastenkürzel).\n") == 1; }))
        << new_log();
    EXPECT_FALSE(session->recording());

    // Still held after the chord: nothing starts again until the key is released.
    EXPECT_TRUE(test::never_within(300ms, [&] { return session->recording(); }));
    (void)voice->wait();
    ASSERT_TRUE(session->key("keyup", "Control_R"));
    EXPECT_TRUE(test::never_within(1500ms, [&] { return worker_lines(new_log()) > 0; })) << new_log();
    EXPECT_EQ(session->history().size(), history_before.size());
    EXPECT_EQ(session->entry_text(), entry_before);
}

TEST_F(Dictation, ShortTapSendsNothing)
{
    const auto history_before = session->history();
    auto voice = session->say_in_background(session->speech("Ein sehr langer Satz, der weiterläuft."));
    // Taps of 0.25 s, timed by the X server, well below the 0.4 s a dictation needs: the first
    // may find the microphone closed and record only from its opening on, the second records
    // from its press.
    for (int tap = 0; tap < 2; ++tap) {
        const auto held = session->tap("Control_R", 250ms);
        ASSERT_TRUE(held.has_value()) << held.error();
        ASSERT_LT(held->count(), static_cast<long>(MIN_PUSH_TO_TALK_SAMPLES / 16)) << "the server stretched the tap";
        ASSERT_TRUE(eventually([&] { return session->microphone_open() && !session->recording(); }))
            << new_log();
    }
    EXPECT_TRUE(test::never_within(1500ms, [&] { return worker_lines(new_log()) > 0; })) << new_log();
    EXPECT_EQ(session->history().size(), history_before.size());
}

TEST_F(Dictation, SilentRecordingIsDropped)
{
    const auto history_before = session->history();
    press();
    ASSERT_TRUE(session->say(session->room_noise()));  // nobody speaks
    ASSERT_TRUE(session->key("keyup", "Control_R"));
    ASSERT_TRUE(eventually([&] { return worker_lines(new_log()) == 1; })) << new_log();
    EXPECT_EQ(count_of(new_log(), "] Diktat verworfen (kein Ton).\n"), 1u) << new_log();
    EXPECT_EQ(session->history().size(), history_before.size());
}

TEST_F(Dictation, RecordingIsSentAtTheTimeLimitWhileTheKeyIsStillHeld)
{
    const auto history_before = session->history();
    press();
    ASSERT_TRUE(session->say(session->speech("Fünf Minuten sind um.")));
    // 301 s on the poller's clock: the recording goes out without waiting for the release.
    e2e::clock_offset_seconds = 301;
    ASSERT_TRUE(eventually([&] { return !session->recording(); }));
    ASSERT_TRUE(eventually([&] { return worker_lines(new_log()) == 1 && !session->state().busy.load(); }))
        << new_log();

    // Held on: nothing records any more, and the release sends nothing further.
    EXPECT_TRUE(test::never_within(300ms, [&] { return session->recording(); }));
    ASSERT_TRUE(session->key("keyup", "Control_R"));
    EXPECT_TRUE(test::never_within(1s, [&] { return worker_lines(new_log()) > 1; })) << new_log();
    const std::size_t added = session->history().size() - history_before.size();
    EXPECT_EQ(added, count_of(new_log(), "] Diktat fertig in "));
}

TEST_F(Dictation, EngineThatDiedIsStartedAgainForTheNextDictation)
{
    int old_pid = 0;
    {
        std::lock_guard lock(engine_process().mutex);
        ASSERT_TRUE(engine_process().process.has_value());
        old_pid = engine_process().process->child.pid();
    }
    ASSERT_EQ(::kill(old_pid, SIGKILL), 0);

    dictate("Noch einmal, bitte.");
    EXPECT_EQ(count_of(new_log(), "] Fehler bei der Verarbeitung"), 0u) << new_log();
    EXPECT_EQ(count_of(new_log(), "] Spracherkennung startet ("), 1u) << new_log();
    std::lock_guard lock(engine_process().mutex);
    ASSERT_TRUE(engine_process().process.has_value());
    EXPECT_NE(engine_process().process->child.pid(), old_pid);
}

}  // namespace
}  // namespace qw
