// Key polling against a real X server, with keys pressed and released through xdotool.
#include "platform/input_injection.h"
#include "platform/key_state.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "test_support.h"
#include "x_server.h"

namespace qw::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t VK_RCONTROL = 0xA3;
constexpr std::uint32_t VK_LCONTROL = 0xA2;
constexpr std::uint32_t VK_RSHIFT = 0xA1;
constexpr std::uint32_t VK_RMENU = 0xA5;

// The chord-exempt modifier and lock keys, by their Windows codes.
constexpr std::array<std::uint32_t, 15> EXEMPT = {16, 17, 18, 160, 161, 162, 163, 164, 165, 91, 92, 20, 144, 145, 231};

// A key held down by an xdotool process; the X server lets go of a client's keys when it
// ends, so the process stays alive (sleeping) for as long as the key is to be held.
// Keys are given as keycodes: xdotool presses the left modifier along with a right one
// when it is given a keysym name.
class HeldKey {
public:
    explicit HeldKey(std::string keycode)
        : keycode_(std::move(keycode))
        , holder_({"xdotool", "keydown", keycode_, "sleep", "60"})
    {
    }
    ~HeldKey() { test::run({"xdotool", "keyup", keycode_}); }

private:
    std::string keycode_;
    test::Child holder_;
};

class KeyStateOnX : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x.ok()) << x.error();
        ::setenv("DISPLAY", x.display().c_str(), 1);
        auto opened = open_key_state();
        ASSERT_TRUE(opened) << opened.error();
        keys = std::move(*opened);
    }

    void TearDown() override
    {
        if (display)
            XCloseDisplay(display);
    }

    std::unique_ptr<HeldKey> hold(const char* keysym)
    {
        if (!display)
            display = XOpenDisplay(x.display().c_str());
        const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(keysym));
        EXPECT_NE(code, 0) << keysym;
        return std::make_unique<HeldKey>(std::to_string(code));
    }

    // Waits until the snapshot shows what `check` asks for (the X server may lag a little).
    template<typename Check>
    bool eventually(Check check)
    {
        return test::eventually([&] { return keys->refresh() && check(); });
    }

    test::XServer x;
    std::unique_ptr<KeyState> keys;
    Display* display = nullptr;
};

TEST_F(KeyStateOnX, EachPushToTalkKeyIsSeenWhileHeld)
{
    const struct {
        const char* keysym;
        std::uint32_t virtual_key;
    } cases[] = {
        {"Control_R", VK_RCONTROL},
        {"Control_L", VK_LCONTROL},
        {"Shift_R", VK_RSHIFT},
        {"Alt_R", VK_RMENU},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keysym);
        ASSERT_TRUE(keys->refresh());
        EXPECT_FALSE(keys->is_down(c.virtual_key));
        auto held = hold(c.keysym);
        EXPECT_TRUE(eventually([&] { return keys->is_down(c.virtual_key); }));
        // The other three stay up.
        for (const auto& other : cases)
            if (other.virtual_key != c.virtual_key)
                EXPECT_FALSE(keys->is_down(other.virtual_key)) << other.keysym;
        held.reset();
        EXPECT_TRUE(eventually([&] { return !keys->is_down(c.virtual_key); }));
    }
}

TEST_F(KeyStateOnX, ModifierAndLockKeysAreNoChordButAnyOtherKeyIs)
{
    auto push_to_talk = hold("Control_R");
    ASSERT_TRUE(eventually([&] { return keys->is_down(VK_RCONTROL); }));
    EXPECT_FALSE(keys->other_key_down(VK_RCONTROL, EXEMPT));

    for (const char* exempt : {"Control_L", "Shift_L", "Shift_R", "Alt_L", "Alt_R", "Super_L", "Super_R", "Caps_Lock",
                               "Num_Lock", "Scroll_Lock"}) {
        SCOPED_TRACE(exempt);
        auto modifier = hold(exempt);
        // Seen down, yet no chord.
        EXPECT_TRUE(eventually([&] { return keys->other_key_down(VK_RCONTROL, {}); }));
        EXPECT_FALSE(keys->other_key_down(VK_RCONTROL, EXEMPT));
    }

    for (const char* chord : {"c", "a", "F5", "space", "Return"}) {
        SCOPED_TRACE(chord);
        auto other = hold(chord);
        EXPECT_TRUE(eventually([&] { return keys->other_key_down(VK_RCONTROL, EXEMPT); }));
        other.reset();
        EXPECT_TRUE(eventually([&] { return !keys->other_key_down(VK_RCONTROL, EXEMPT); }));
    }
}

TEST_F(KeyStateOnX, FollowsAKeyboardMappingChangedWhileItRuns)
{
    constexpr std::uint32_t VK_CAPITAL = 0x14;
    ASSERT_TRUE(keys->refresh());
    // Swapping Caps Lock and left Ctrl moves Control_L to another keycode under the running reader.
    ASSERT_EQ(test::run({"setxkbmap", "-display", x.display(), "-layout", "de", "-option", "ctrl:swapcaps"}), 0);
    auto control = hold("Control_L");
    EXPECT_TRUE(eventually([&] { return keys->is_down(VK_LCONTROL); }));
    EXPECT_FALSE(keys->is_down(VK_CAPITAL));
    control.reset();
    auto caps = hold("Caps_Lock");
    EXPECT_TRUE(eventually([&] { return keys->is_down(VK_CAPITAL) && !keys->is_down(VK_LCONTROL); }));
    EXPECT_FALSE(keys->other_key_down(VK_RCONTROL, EXEMPT));
    caps.reset();
    // On the German layout the right Alt key is AltGr (ISO_Level3_Shift).
    auto alt_gr = hold("ISO_Level3_Shift");
    EXPECT_TRUE(eventually([&] { return keys->is_down(VK_RMENU); }));
    EXPECT_FALSE(keys->other_key_down(VK_RCONTROL, EXEMPT));
}

// The ways of reading, each held to the same cases. The event reader never checks itself against
// the server here, so only its events can make it pass.
struct Reader {
    const char* name;
    KeyReaderOptions options;
};

const Reader READERS[] = {
    {"KeyEvents", {KeyReading::FromKeyEvents, std::chrono::hours(1)}},
    {"AskEachRefresh", {KeyReading::AskEachRefresh}},
};

class KeyReadersOnX : public KeyStateOnX, public ::testing::WithParamInterface<Reader> {
protected:
    void SetUp() override
    {
        KeyStateOnX::SetUp();
        if (HasFatalFailure())
            return;
        keys = open();
    }

    std::unique_ptr<KeyState> open()
    {
        auto opened = open_key_state(GetParam().options);
        EXPECT_TRUE(opened) << opened.error();
        return opened ? std::move(*opened) : nullptr;
    }

    // Whether the server has the key down, asked on the test's own connection.
    bool server_has_down(const char* keysym)
    {
        if (!display)
            display = XOpenDisplay(x.display().c_str());
        char state[32] = {};
        XQueryKeymap(display, state);
        const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(keysym));
        return (state[code / 8] >> (code % 8)) & 1;
    }
};

INSTANTIATE_TEST_SUITE_P(Readers, KeyReadersOnX, ::testing::ValuesIn(READERS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(KeyReadersOnX, ReadsTheWayItWasAskedTo)
{
    // Xvfb has the input extension: a reader for events that fell back would pass every case
    // below while asking the server on every refresh.
    EXPECT_EQ(keys->reading(), GetParam().options.reading);
}

TEST_P(KeyReadersOnX, AKeyHeldBeforeTheReaderOpensIsDownAtTheFirstRefresh)
{
    auto held = hold("Control_R");
    ASSERT_TRUE(test::eventually([&] { return server_has_down("Control_R"); }));
    auto late = open();
    ASSERT_TRUE(late);
    ASSERT_TRUE(late->refresh());
    EXPECT_TRUE(late->is_down(VK_RCONTROL));
    EXPECT_FALSE(late->other_key_down(VK_RCONTROL, EXEMPT));
    held.reset();
    keys = std::move(late);
    EXPECT_TRUE(eventually([&] { return !keys->is_down(VK_RCONTROL); }));
}

TEST_P(KeyReadersOnX, AnAutoRepeatingKeyStaysDownUntilItsRelease)
{
    auto push_to_talk = hold("Control_R");
    auto repeating = hold("a");
    ASSERT_TRUE(eventually([&] { return keys->is_down(VK_RCONTROL) && keys->other_key_down(VK_RCONTROL, EXEMPT); }));
    // Past the server's repeat delay (660 ms on Xvfb), polled as the poller does.
    int reads_without_chord = 0;
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(keys->refresh());
        if (!keys->is_down(VK_RCONTROL) || !keys->other_key_down(VK_RCONTROL, EXEMPT))
            ++reads_without_chord;
        keys->wait(15ms);
    }
    EXPECT_EQ(reads_without_chord, 0);
    repeating.reset();
    EXPECT_TRUE(eventually([&] { return !keys->other_key_down(VK_RCONTROL, EXEMPT); }));
    EXPECT_TRUE(keys->is_down(VK_RCONTROL));
}

TEST_P(KeyReadersOnX, AKeyPressedAndReleasedBetweenTwoRefreshesReadsAsUp)
{
    ASSERT_TRUE(keys->refresh());
    ASSERT_EQ(test::run({"xdotool", "key", "c"}), 0);
    // Right Shift goes down after c came up: once the reader sees it, it has seen all of c.
    auto later = hold("Shift_R");
    ASSERT_TRUE(test::eventually([&] { return server_has_down("Shift_R"); }));
    ASSERT_TRUE(eventually([&] { return keys->is_down(VK_RSHIFT); }));
    EXPECT_FALSE(keys->other_key_down(VK_RSHIFT, {}));
}

TEST_P(KeyReadersOnX, AChordLastsAsLongAsBothKeysAreDown)
{
    // The other key first, then the push-to-talk key: a chord all the same.
    auto other = hold("c");
    auto push_to_talk = hold("Control_R");
    EXPECT_TRUE(eventually([&] { return keys->is_down(VK_RCONTROL) && keys->other_key_down(VK_RCONTROL, EXEMPT); }));
    other.reset();
    EXPECT_TRUE(eventually([&] { return !keys->other_key_down(VK_RCONTROL, EXEMPT); }));
    EXPECT_TRUE(keys->is_down(VK_RCONTROL));
    other = hold("c");
    EXPECT_TRUE(eventually([&] { return keys->other_key_down(VK_RCONTROL, EXEMPT); }));
    push_to_talk.reset();
    EXPECT_TRUE(eventually([&] { return !keys->is_down(VK_RCONTROL); }));
    EXPECT_TRUE(keys->other_key_down(VK_RCONTROL, EXEMPT));
}

TEST_P(KeyReadersOnX, KeysAreSeenWhileAnotherClientGrabsTheKeyboard)
{
    // As an open menu or a full-screen game does; the keys then go to that client alone.
    if (!display)
        display = XOpenDisplay(x.display().c_str());
    ASSERT_EQ(XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime),
              GrabSuccess);
    XSync(display, False);
    auto held = hold("Control_R");
    EXPECT_TRUE(eventually([&] { return keys->is_down(VK_RCONTROL); }));
    held.reset();
    EXPECT_TRUE(eventually([&] { return !keys->is_down(VK_RCONTROL); }));
    XUngrabKeyboard(display, CurrentTime);
    XSync(display, False);
}

// The application's own paste (Ctrl+V sent into the focused window) can come while the user
// holds the push-to-talk key for the next dictation; its V is no chord, however the reader's
// polls fall between the paste's press and release.
TEST_P(KeyReadersOnX, OurOwnPasteIsNoChord)
{
    auto push_to_talk = hold("Control_R");
    ASSERT_TRUE(eventually([&] { return keys->is_down(VK_RCONTROL); }));
    std::atomic<bool> pasting{true};
    std::atomic<int> pastes{0};
    std::thread paster([&] {
        for (int i = 0; i < 300; ++i)
            if (send_ctrl_v())
                ++pastes;
        pasting = false;
    });
    int chords = 0;
    bool read = true;
    // The paster is joined before any check can end the test.
    while (pasting && read) {
        read = keys->refresh();
        if (read && keys->other_key_down(VK_RCONTROL, EXEMPT))
            ++chords;
    }
    paster.join();
    ASSERT_TRUE(read);
    EXPECT_EQ(pastes, 300);
    EXPECT_EQ(chords, 0);
    // The user's keys are a chord all the same right after the pastes, the paste's V as well.
    for (const char* chord : {"v", "c"}) {
        SCOPED_TRACE(chord);
        auto other = hold(chord);
        EXPECT_TRUE(eventually([&] { return keys->other_key_down(VK_RCONTROL, EXEMPT); }));
        other.reset();
        EXPECT_TRUE(eventually([&] { return !keys->other_key_down(VK_RCONTROL, EXEMPT); }));
    }
}

// The poll thread's sleep between two polls is a wait on the reader: a key event ends it, so a
// press and a release are each seen by the refresh that follows, and a stop ends it at once.
class WaitingReader {
public:
    explicit WaitingReader(KeyState& keys)
        : keys_(keys)
    {
    }
    ~WaitingReader() { stop(); }

    // Waits (on the reader, with a time-out far beyond the test's patience) and refreshes until
    // the check holds, on a thread of its own; false when patience ended first.
    template<typename Check>
    bool sees(Check check)
    {
        done_ = false;
        thread_ = std::jthread([this, check](std::stop_token stop) {
            while (!stop.stop_requested() && !(keys_.refresh() && check()))
                keys_.wait(1h);
            done_ = true;
        });
        const bool seen = test::eventually([&] { return done_.load(); });
        stop();
        return seen;
    }

private:
    void stop()
    {
        if (!thread_.joinable())
            return;
        thread_.request_stop();
        keys_.end_waits();
        thread_.join();
    }

    KeyState& keys_;
    std::atomic<bool> done_{false};
    std::jthread thread_;
};

TEST_F(KeyStateOnX, KeyEventsEndTheWaitBetweenTwoPolls)
{
    // A refresh after a wait needs the events to have ended it: nothing else would in an hour.
    ASSERT_TRUE(keys->refresh());
    ASSERT_EQ(keys->reading(), KeyReading::FromKeyEvents);
    auto push_to_talk = hold("Control_R");
    {
        WaitingReader reader(*keys);
        EXPECT_TRUE(reader.sees([&] { return keys->is_down(VK_RCONTROL); }));
    }
    {
        // Pressed and let go while the poll sleeps: a chord all the same, for as long as it lasts.
        auto chord = hold("c");
        WaitingReader reader(*keys);
        EXPECT_TRUE(reader.sees([&] { return keys->other_key_down(VK_RCONTROL, EXEMPT); }));
    }
    {
        WaitingReader reader(*keys);
        EXPECT_TRUE(reader.sees([&] { return !keys->other_key_down(VK_RCONTROL, EXEMPT); }));
    }
    push_to_talk.reset();
    WaitingReader reader(*keys);
    EXPECT_TRUE(reader.sees([&] { return !keys->any_down(); }));
}

TEST_F(KeyStateOnX, AShortPressDuringTheWaitIsSeenDownAndThenUp)
{
    ASSERT_TRUE(keys->refresh());
    ASSERT_FALSE(keys->any_down());
    std::atomic<bool> seen_down{false};
    std::atomic<bool> seen_up_again{false};
    std::jthread poller([&](std::stop_token stop) {
        while (!stop.stop_requested() && !seen_up_again) {
            keys->wait(15ms);
            if (!keys->refresh())
                continue;
            if (keys->is_down(VK_RCONTROL))
                seen_down = true;
            else if (seen_down)
                seen_up_again = true;
        }
    });
    // One xdotool run holds the key for half a second, as a short press of the user's.
    ASSERT_EQ(test::run({"xdotool", "keydown", "Control_R", "sleep", "0.5", "keyup", "Control_R"}), 0);
    EXPECT_TRUE(test::eventually([&] { return seen_up_again.load(); })) << "down seen: " << seen_down.load();
    poller.request_stop();
    keys->end_waits();
}

TEST_F(KeyStateOnX, EndingTheWaitsEndsTheCurrentOneAndEveryLaterOne)
{
    ASSERT_TRUE(keys->refresh());
    std::atomic<int> ended{0};
    // A time-out far beyond the test's patience: only the call can end these waits in time.
    std::jthread waiter([&] {
        keys->wait(1h);
        ++ended;
        keys->wait(1h);
        ++ended;
    });
    // Whatever fails below, the waiter is not left sleeping (it goes before the thread is joined).
    const struct EndWaits {
        KeyState& keys;
        ~EndWaits() { keys.end_waits(); }
    } end_waits_on_exit{*keys};
    // Nothing happens on this X server: a wait that ends now does not wait at all.
    ASSERT_TRUE(test::never_within(300ms, [&] { return ended.load() > 0; })) << "a wait ended with nothing to end it";
    keys->end_waits();
    EXPECT_TRUE(test::eventually([&] { return ended.load() == 2; }));
}

// Xlib ends the process on a broken connection unless told otherwise; the reader must not.
TEST(KeyState, AServerThatGoesAwayLeavesNoKeyDownAndTheProcessRunning)
{
    for (const Reader& reader : READERS) {
        SCOPED_TRACE(reader.name);
        auto x = std::make_unique<test::XServer>();
        ASSERT_TRUE(x->ok()) << x->error();
        ::setenv("DISPLAY", x->display().c_str(), 1);
        auto opened = open_key_state(reader.options);
        ASSERT_TRUE(opened) << opened.error();
        auto& keys = *opened;
        {
            // A key without a modifier on it, named by keysym: no connection of the test's own
            // may see the server go (Xlib would end the test).
            test::Child holder({"xdotool", "keydown", "c", "sleep", "60"});
            ASSERT_TRUE(test::eventually([&] { return keys->refresh() && keys->other_key_down(VK_RCONTROL, EXEMPT); }));
            x.reset();
        }
        EXPECT_TRUE(test::eventually([&] { return !keys->refresh(); }));
        EXPECT_FALSE(keys->other_key_down(VK_RCONTROL, EXEMPT));
        EXPECT_FALSE(keys->refresh());
    }
}

TEST(KeyState, NoDisplayIsAnErrorNotACrash)
{
    ::setenv("DISPLAY", ":65000", 1);
    const auto opened = open_key_state();
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find(":65000"), std::string::npos) << opened.error();
}

}  // namespace
}  // namespace qw::platform
