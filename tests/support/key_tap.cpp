/*
 * Sends keys through XTest and waits for the X input extension's raw key events to confirm them.
 * Both functions open their own display connection and check for XTest. They resolve each keysym
 * name to a keycode, then select raw key events on the root window before faking any key, so no
 * event can arrive before the selection. tap_key hands the server a delayed release and measures
 * the gap between the server's time stamps. press_keys waits until every press and release has
 * come back in the order it was sent. A missing extension, an unknown key or a timed-out wait
 * comes back as an error string.
 */
#include "key_tap.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace qw::test {

namespace {

using Clock = std::chrono::steady_clock;

// unique_ptr deleter, so the connection is closed on every return path of tap_key and press_keys.
struct CloseDisplay {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// Raw key events of every master keyboard, whichever window has the focus; selected (and the
// selection confirmed by a round trip) before the tap goes out, so both of its events arrive.
std::expected<int, std::string> select_raw_key_events(Display* display)
{
    int opcode = 0;
    int event_base = 0;
    int error_base = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base))
        return std::unexpected("the X server has no input extension");
    int major = 2;
    int minor = 1;
    // The version asked for is 2.1, and the server replies with the version it has. A server that
    // answers 2.0 is refused, because root-window raw events that arrive whatever the focus need
    // 2.1.
    if (XIQueryVersion(display, &major, &minor) != Success || (major == 2 && minor < 1))
        return std::unexpected("the X server has no raw events from everywhere (XInput 2.1)");
    // The mask is one bit per XI event type, sized to cover every type up to XI_LASTEVENT; only
    // the raw press and release bits are set.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    // XSync waits until the server has processed the selection. Without it, the fake events sent
    // next could be handled before the selection and never be reported.
    XSync(display, False);
    return opcode;
}

}  // namespace

std::expected<std::chrono::milliseconds, std::string> tap_key(const std::string& display_name,
                                                              const std::string& keysym,
                                                              std::chrono::milliseconds hold)
{
    const std::unique_ptr<Display, CloseDisplay> display(XOpenDisplay(display_name.c_str()));
    if (!display)
        return std::unexpected("no connection to " + display_name);
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor))
        return std::unexpected("the X server has no XTest");
    const KeySym symbol = XStringToKeysym(keysym.c_str());
    // An unknown name (NoSymbol) and a keysym that no key produces both end up as keycode 0, and
    // so give the same "no key" error.
    const KeyCode keycode = symbol == NoSymbol ? 0 : XKeysymToKeycode(display.get(), symbol);
    if (keycode == 0)
        return std::unexpected("no key for " + keysym);
    const auto opcode = select_raw_key_events(display.get());
    if (!opcode)
        return std::unexpected(opcode.error());

    // The press goes out at once (CurrentTime); the release below carries a delay of hold.count()
    // ms, which the server waits out before acting.
    XTestFakeKeyEvent(display.get(), keycode, True, CurrentTime);
    XTestFakeKeyEvent(display.get(), keycode, False, static_cast<unsigned long>(hold.count()));
    XFlush(display.get());

    // The server answers the release only after the hold; a machine under load may take far
    // longer than that to deliver both events.
    std::optional<Time> pressed;
    // The deadline is stretched by the hold, because the release cannot arrive earlier than that.
    const auto until = patience_ends() + hold;
    while (Clock::now() < until) {
        while (XPending(display.get()) > 0) {
            XEvent event;
            XNextEvent(display.get(), &event);
            XGenericEventCookie& cookie = event.xcookie;
            // Only XInput generic events whose data could be fetched are looked at; anything else
            // is dropped. XFreeEventData is only owed when XGetEventData succeeded.
            if (cookie.type != GenericEvent || cookie.extension != *opcode || !XGetEventData(display.get(), &cookie))
                continue;
            const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
            const int type = cookie.evtype;
            const bool ours = raw->detail == keycode;
            const Time time = raw->time;
            // The fields needed are copied out first, so the cookie data can be freed before
            // either continue path.
            XFreeEventData(display.get(), &cookie);
            if (!ours)
                continue;
            // Only the first press of the key starts the measurement. A release that comes before
            // any press is ignored.
            if (type == XI_RawKeyPress && !pressed)
                pressed = time;
            if (type == XI_RawKeyRelease && pressed) {
                // Server time is in milliseconds and wraps at 32 bits.
                const std::chrono::milliseconds held(static_cast<std::uint32_t>(time - *pressed));
                // A gap shorter than the requested hold means the server did not delay the
                // release, so the measured tap cannot be trusted.
                if (held < hold)
                    return std::unexpected("the X server let go of " + keysym + " after " +
                                           std::to_string(held.count()) + " ms, not held back");
                return held;
            }
        }
        // Waits up to 100 ms for more data on the connection, so the deadline is checked again
        // even when nothing arrives.
        pollfd readable{ConnectionNumber(display.get()), POLLIN, 0};
        (void)::poll(&readable, 1, 100);
    }
    patience_ran_out();
    return std::unexpected("the X server sent no press and release of " + keysym);
}

std::expected<void, std::string> press_keys(const std::string& display_name, const std::vector<std::string>& keysyms)
{
    const std::unique_ptr<Display, CloseDisplay> display(XOpenDisplay(display_name.c_str()));
    if (!display)
        return std::unexpected("no connection to " + display_name);
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor))
        return std::unexpected("the X server has no XTest");
    std::vector<KeyCode> keycodes;
    for (const std::string& keysym : keysyms) {
        const KeySym symbol = XStringToKeysym(keysym.c_str());
        const KeyCode keycode = symbol == NoSymbol ? 0 : XKeysymToKeycode(display.get(), symbol);
        if (keycode == 0)
            return std::unexpected("no key for " + keysym);
        keycodes.push_back(keycode);
    }
    const auto opcode = select_raw_key_events(display.get());
    if (!opcode)
        return std::unexpected(opcode.error());

    // All presses go out in the given order, then all releases in reverse order, with no delay.
    // The events below are expected in that same sequence.
    for (const KeyCode keycode : keycodes)
        XTestFakeKeyEvent(display.get(), keycode, True, CurrentTime);
    for (auto keycode = keycodes.rbegin(); keycode != keycodes.rend(); ++keycode)
        XTestFakeKeyEvent(display.get(), *keycode, False, CurrentTime);
    XFlush(display.get());

    // Every press and release, in the order sent.
    std::vector<std::pair<int, KeyCode>> expected;
    for (const KeyCode keycode : keycodes)
        expected.emplace_back(XI_RawKeyPress, keycode);
    for (auto keycode = keycodes.rbegin(); keycode != keycodes.rend(); ++keycode)
        expected.emplace_back(XI_RawKeyRelease, *keycode);
    std::size_t seen = 0;
    const auto until = patience_ends();
    while (seen < expected.size() && Clock::now() < until) {
        while (seen < expected.size() && XPending(display.get()) > 0) {
            XEvent event;
            XNextEvent(display.get(), &event);
            XGenericEventCookie& cookie = event.xcookie;
            if (cookie.type != GenericEvent || cookie.extension != *opcode || !XGetEventData(display.get(), &cookie))
                continue;
            const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
            // Only the next expected event moves the count on. Other events, repeats and events
            // out of order are skipped.
            if (cookie.evtype == expected[seen].first && raw->detail == expected[seen].second)
                ++seen;
            XFreeEventData(display.get(), &cookie);
        }
        pollfd readable{ConnectionNumber(display.get()), POLLIN, 0};
        (void)::poll(&readable, 1, 100);
    }
    if (seen == expected.size())
        return {};
    patience_ran_out();
    // Finds the key the wait got stuck on. Example: {"Alt_L", "F4"} gives four expected events; if
    // seen is 2, the release at index 2 belongs to key 4 - 1 - 2 = 1, which is F4.
    const std::size_t key = seen < keycodes.size() ? seen : expected.size() - 1 - seen;
    return std::unexpected(std::string("the X server sent no ") + (seen < keycodes.size() ? "press" : "release") +
                           " of " + keysyms[key]);
}

}  // namespace qw::test
