// Virtual-key codes become sets of keycodes through the keysyms the current keyboard mapping
// puts on them.
#include "platform/linux/input/keyboard_mapping_x11.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace qw::platform {

namespace {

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

}  // namespace

KeyboardMapping::KeyboardMapping(Display* display)
    : display_(display)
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
    rebuild();
}

bool KeyboardMapping::announces_change(XEvent& event) const
{
    if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        return true;
    }
    return event.type == xkb_event_base_;
}

void KeyboardMapping::rebuild()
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

KeycodeSet KeyboardMapping::keycodes(std::uint32_t virtual_key) const
{
    const auto found = by_virtual_key_.find(virtual_key);
    return found == by_virtual_key_.end() ? KeycodeSet{} : found->second;
}

KeycodeSet keys_down_now(Display* display)
{
    char keys[32] = {};
    XQueryKeymap(display, keys);
    KeycodeSet down;
    for (int byte = 0; byte < 32; ++byte)
        for (int bit = 0; bit < 8; ++bit)
            if ((static_cast<unsigned char>(keys[byte]) >> bit) & 1)
                down.set(byte * 8 + bit);
    return down;
}

}  // namespace qw::platform
