/*
 * Holds keys down on the X server's own slave keyboard rather than the XTest device, so the core
 * keyboard reports them as held while the XTest device can press and release the same keys on its
 * own. The constructor opens a connection, finds that device and presses each key on it. It stops
 * at the first failure and records why in error_. The destructor releases every key it pressed, in
 * reverse order, and Connection then closes the device and the display. all_down reads the core
 * key state back through XQueryKeymap.
 */
#include "keyboard_hold.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <cstring>

namespace qw::test {

// Owns the display connection and the opened device, so every early return from the constructor
// still closes both.
struct KeyboardHold::Connection {
    explicit Connection(Display* opened)
        : display(opened)
    {
    }
    ~Connection()
    {
        // The device is closed before the display it was opened on.
        if (keyboard != nullptr)
            XCloseDevice(display, keyboard);
        XCloseDisplay(display);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* display;
    XDevice* keyboard = nullptr;  // the server's own keyboard, a slave of the core keyboard
};

namespace {

// The keyboard device the server itself brings (Xvfb's "Xvfb keyboard"): a slave keyboard that
// is not an XTest device. 0 when there is none.
int own_keyboard_device(Display* display)
{
    // XIQueryDevice needs XInput 2.0; without it the function reports no device (0).
    int major = 2;
    int minor = 0;
    if (XIQueryVersion(display, &major, &minor) != Success)
        return 0;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    int found = 0;
    // The first slave keyboard whose name does not contain "XTEST" wins. found == 0 keeps the
    // search going.
    for (int i = 0; i < count && found == 0; ++i)
        if (devices[i].use == XISlaveKeyboard && std::strstr(devices[i].name, "XTEST") == nullptr)
            found = devices[i].deviceid;
    XIFreeDeviceInfo(devices);
    return found;
}

}  // namespace

KeyboardHold::KeyboardHold(const std::string& display_name, const std::vector<std::string>& keysyms)
{
    Display* display = XOpenDisplay(display_name.c_str());
    if (display == nullptr) {
        error_ = "no connection to " + display_name;
        return;
    }
    // Created right after the open, so the destructor has a connection to release keys on even if
    // a later step fails.
    connection_ = std::make_unique<Connection>(display);
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        error_ = "the X server has no XTest";
        return;
    }
    const int device = own_keyboard_device(display);
    connection_->keyboard = device == 0 ? nullptr : XOpenDevice(display, static_cast<XID>(device));
    if (connection_->keyboard == nullptr) {
        error_ = "the X server has no keyboard device of its own";
        return;
    }
    for (const std::string& keysym : keysyms) {
        const KeySym symbol = XStringToKeysym(keysym.c_str());
        const KeyCode keycode = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
        if (keycode == 0) {
            error_ = "no key for " + keysym;
            return;
        }
        // Each key is pressed as soon as it resolves. If a later name fails, the keys already
        // pressed stay in keycodes_, and the destructor releases them.
        XTestFakeDeviceKeyEvent(display, connection_->keyboard, keycode, True, nullptr, 0, CurrentTime);
        keycodes_.push_back(keycode);
    }
    // XSync makes the presses reach the server before XQueryKeymap reads the key state.
    XSync(display, False);
    if (!all_down())
        error_ = "the X server did not take the keys as held";
}

KeyboardHold::~KeyboardHold()
{
    // No connection means the open failed and nothing was pressed.
    if (connection_ == nullptr)
        return;
    for (auto keycode = keycodes_.rbegin(); keycode != keycodes_.rend(); ++keycode)
        XTestFakeDeviceKeyEvent(connection_->display, connection_->keyboard, *keycode, False, nullptr, 0, CurrentTime);
    XSync(connection_->display, False);
}

bool KeyboardHold::all_down() const
{
    if (connection_ == nullptr)
        return false;
    // The keymap is a 256-bit vector, one bit per keycode. Example: keycode 37 is bit 5 of byte 4.
    char keys[32] = {};
    XQueryKeymap(connection_->display, keys);
    for (const unsigned char keycode : keycodes_)
        if (((static_cast<unsigned char>(keys[keycode / 8]) >> (keycode % 8)) & 1) == 0)
            return false;
    // An empty key list gives false, so a hold that pressed nothing never counts as down.
    return !keycodes_.empty();
}

}  // namespace qw::test
