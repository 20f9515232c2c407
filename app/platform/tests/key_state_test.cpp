// Key polling against a real X server, with keys pressed and released through xdotool.
#include "platform/key_state.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <array>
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
    ~HeldKey() { test::run({"xdotool", "keyup", keycode_}, 10s); }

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
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < until) {
            if (keys->refresh() && check())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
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
    ASSERT_EQ(test::run({"setxkbmap", "-display", x.display(), "-layout", "de", "-option", "ctrl:swapcaps"}, 10s), 0);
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

TEST(KeyState, NoDisplayIsAnErrorNotACrash)
{
    ::setenv("DISPLAY", ":65000", 1);
    const auto opened = open_key_state();
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find(":65000"), std::string::npos) << opened.error();
}

}  // namespace
}  // namespace qw::platform
