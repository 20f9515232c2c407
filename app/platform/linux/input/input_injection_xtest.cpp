// Synthetic key presses through the XTest extension, on a display connection of our own that
// is opened on first use and kept.
#include "platform/input_injection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <mutex>
#include <optional>

#include "platform/linux/input/keyboard_mapping_x11.h"
#include "platform/linux/input/own_display_x11.h"
#include "platform/linux/input/own_key_presses_x11.h"

namespace qw::platform {

namespace {

std::mutex display_mutex;
Display* display = nullptr;  // guarded by display_mutex

// The Ctrl key the paste presses: one that is up. The server keeps one state per key for all
// keyboards, so our release of a Ctrl key the user holds (the push-to-talk key, while the last
// dictation is pasted) would let go of it for everyone and end the user's recording. 0 when every
// Ctrl key is down already: the user's Ctrl makes the V a Ctrl+V. Nothing when the keyboard
// mapping has no Ctrl key.
std::optional<KeyCode> free_control_key(Display* display)
{
    const KeycodeSet down = keys_down_now(display);
    std::optional<KeyCode> found;
    for (const KeySym symbol : {XK_Control_L, XK_Control_R}) {
        const KeyCode code = XKeysymToKeycode(display, symbol);
        if (code == 0)
            continue;
        if (!down.test(code))
            return code;
        found = 0;
    }
    return found;
}

}  // namespace

std::expected<void, std::string> send_ctrl_v()
{
    std::lock_guard lock(display_mutex);
    if (display == nullptr) {
        auto opened = open_own_display();
        if (!opened)
            return std::unexpected(opened.error());
        display = *opened;
    }
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor))
        return std::unexpected(std::string("Der X-Server kann keine Tasten senden (XTEST fehlt)"));

    const KeyCode v = XKeysymToKeycode(display, XK_v);
    const auto control = free_control_key(display);
    if (!control || v == 0)
        return std::unexpected(std::string("Die Tastaturbelegung hat keine Taste für Strg oder V"));

    if (*control != 0) {
        own_keys::sending({*control, v});
        XTestFakeKeyEvent(display, *control, True, CurrentTime);
    } else {
        own_keys::sending({v});
    }
    XTestFakeKeyEvent(display, v, True, CurrentTime);
    XTestFakeKeyEvent(display, v, False, CurrentTime);
    if (*control != 0)
        XTestFakeKeyEvent(display, *control, False, CurrentTime);
    XSync(display, False);
    own_keys::ended();
    return {};
}

}  // namespace qw::platform
