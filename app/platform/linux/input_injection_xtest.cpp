// Synthetic key presses through the XTest extension, on a display connection of our own that
// is opened on first use and kept.
#include "platform/input_injection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <mutex>

#include "own_display_x11.h"
#include "own_key_presses_x11.h"

namespace qw::platform {

namespace {

// Opened on the first call and kept for every later one; the mutex stops two senders from opening
// it twice or interleaving their key events on it.
std::mutex display_mutex;
Display* display = nullptr;  // guarded by display_mutex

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
    // Asked again on every send, so a server without XTEST yields an error each time rather than
    // events that go nowhere.
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor))
        return std::unexpected(std::string("Der X-Server kann keine Tasten senden (XTEST fehlt)"));

    // Looked up in the mapping as it is now; 0 means no key carries the keysym.
    const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    const KeyCode v = XKeysymToKeycode(display, XK_v);
    if (control == 0 || v == 0)
        return std::unexpected(std::string("Die Tastaturbelegung hat keine Taste für Strg oder V"));

    // Registered before the first press, so a key reader that polls between press and release
    // already counts this Ctrl and V as ours.
    own_keys::sending({control, v});
    XTestFakeKeyEvent(display, control, True, CurrentTime);
    XTestFakeKeyEvent(display, v, True, CurrentTime);
    XTestFakeKeyEvent(display, v, False, CurrentTime);
    XTestFakeKeyEvent(display, control, False, CurrentTime);
    // Waits until the server has taken all four events, so ended() stamps the moment the afterglow
    // is measured from.
    XSync(display, False);
    own_keys::ended();
    return {};
}

}  // namespace qw::platform
