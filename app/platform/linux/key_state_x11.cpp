// Key polling on X11: one XQueryKeymap per refresh on a connection of our own, so the poller
// never competes with the UI thread for a display. Virtual-key codes become sets of keycodes
// through the keysyms the current keyboard mapping puts on them.
#include "platform/key_state.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <bitset>
#include <cstdlib>
#include <unordered_map>
#include <vector>

namespace qw::platform {

namespace {

using KeycodeSet = std::bitset<256>;

struct KeysymKeys {
    KeySym keysym;
    std::uint32_t virtual_keys[2];  // 0 = none
};

// The modifier and lock keys by the Windows codes that name them; the generic Shift/Ctrl/Alt
// codes cover both sides. AltGr is the right Alt key, whichever keysym the layout gives it.
constexpr KeysymKeys KEYSYM_VIRTUAL_KEYS[] = {
    {XK_Shift_L, {0x10, 0xA0}},
    {XK_Shift_R, {0x10, 0xA1}},
    {XK_Control_L, {0x11, 0xA2}},
    {XK_Control_R, {0x11, 0xA3}},
    {XK_Alt_L, {0x12, 0xA4}},
    {XK_Meta_L, {0x12, 0xA4}},
    {XK_Alt_R, {0x12, 0xA5}},
    {XK_Meta_R, {0x12, 0xA5}},
    {XK_ISO_Level3_Shift, {0x12, 0xA5}},
    {XK_Mode_switch, {0x12, 0xA5}},
    {XK_Super_L, {0x5B, 0}},
    {XK_Hyper_L, {0x5B, 0}},
    {XK_Super_R, {0x5C, 0}},
    {XK_Hyper_R, {0x5C, 0}},
    {XK_Caps_Lock, {0x14, 0}},
    {XK_Shift_Lock, {0x14, 0}},
    {XK_Num_Lock, {0x90, 0}},
    {XK_Scroll_Lock, {0x91, 0}},
};

class X11KeyState final : public KeyState {
public:
    explicit X11KeyState(Display* display) : display_(display)
    {
        // Layout changes arrive as XKB events, and only when asked for; servers without XKB
        // send the core MappingNotify to every client instead.
        int error_base = 0;
        int major = XkbMajorVersion;
        int minor = XkbMinorVersion;
        if (XkbQueryExtension(display_, nullptr, &xkb_event_base_, &error_base, &major, &minor)) {
            const unsigned int mask = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
            XkbSelectEvents(display_, XkbUseCoreKbd, mask, mask);
        } else {
            xkb_event_base_ = -1;
        }
        rebuild_mapping();
    }
    ~X11KeyState() override { XCloseDisplay(display_); }

    bool refresh() override
    {
        // The keyboard mapping can change under us (layout switch, key remapping).
        bool mapping_changed = false;
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == MappingNotify) {
                XRefreshKeyboardMapping(&event.xmapping);
                mapping_changed = true;
            } else if (event.type == xkb_event_base_) {
                mapping_changed = true;
            }
        }
        if (mapping_changed)
            rebuild_mapping();

        char keys[32];
        XQueryKeymap(display_, keys);
        down_.reset();
        for (int byte = 0; byte < 32; ++byte)
            for (int bit = 0; bit < 8; ++bit)
                if ((static_cast<unsigned char>(keys[byte]) >> bit) & 1)
                    down_.set(byte * 8 + bit);
        return true;
    }

    bool is_down(std::uint32_t virtual_key) const override { return (down_ & keycodes(virtual_key)).any(); }

    bool other_key_down(std::uint32_t virtual_key, std::span<const std::uint32_t> exempt) const override
    {
        KeycodeSet ignored = keycodes(virtual_key);
        for (const std::uint32_t key : exempt)
            ignored |= keycodes(key);
        return (down_ & ~ignored).any();
    }

private:
    KeycodeSet keycodes(std::uint32_t virtual_key) const
    {
        const auto found = by_virtual_key_.find(virtual_key);
        return found == by_virtual_key_.end() ? KeycodeSet{} : found->second;
    }

    void rebuild_mapping()
    {
        by_virtual_key_.clear();
        int min_keycode = 0;
        int max_keycode = 0;
        XDisplayKeycodes(display_, &min_keycode, &max_keycode);
        const int count = max_keycode - min_keycode + 1;
        int per_keycode = 0;
        KeySym* mapping = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_keycode), count, &per_keycode);
        if (mapping == nullptr)
            return;
        for (int index = 0; index < count; ++index) {
            for (int column = 0; column < per_keycode; ++column) {
                const KeySym keysym = mapping[index * per_keycode + column];
                for (const KeysymKeys& entry : KEYSYM_VIRTUAL_KEYS) {
                    if (entry.keysym != keysym)
                        continue;
                    for (const std::uint32_t virtual_key : entry.virtual_keys)
                        if (virtual_key != 0)
                            by_virtual_key_[virtual_key].set(min_keycode + index);
                }
            }
        }
        XFree(mapping);
    }

    Display* display_;
    int xkb_event_base_ = -1;
    KeycodeSet down_;
    std::unordered_map<std::uint32_t, KeycodeSet> by_virtual_key_;
};

}  // namespace

std::expected<std::unique_ptr<KeyState>, std::string> open_key_state()
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        const char* name = std::getenv("DISPLAY");
        return std::unexpected(std::string("Keine Verbindung zum X-Server (DISPLAY=") + (name ? name : "") + ")");
    }
    return std::make_unique<X11KeyState>(display);
}

}  // namespace qw::platform
