/*
 * Reads one letter's state from the server's key map over a connection opened for this call.
 */
#include "core/session/session/tests/x11_keymap.hpp"

#include <X11/Xlib.h>

namespace halvern::core::session::testing {

bool x11_letter_key_down(const std::string& display, char letter) {
    ::Display* d = XOpenDisplay(display.c_str());
    // A display that cannot be opened reads as "not down".
    if (d == nullptr) return false;
    char keys[32] = {};
    XQueryKeymap(d, keys);
    const char name[2] = {letter, 0};
    const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(name));
    XCloseDisplay(d);
    // Eight keys to a byte: keycode 38 is byte 4, bit 6. Code 0 means no key has the letter.
    return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
}

}  // namespace halvern::core::session::testing
