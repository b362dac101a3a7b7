/*
 * Changes and reads keyboard and pointer settings of an X server over a connection of its own,
 * separate from the injection under test. Each setter waits until the server has handled its
 * request, so input sent afterwards over another connection meets the new setting. `ok` must be
 * true before anything else is called.
 */
#include "input/imp/tests/x11_probe.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include "base/utf8.hpp"

namespace halvern::input::testing {
namespace {
::Display* D(void* p) { return static_cast<::Display*>(p); }
}  // namespace

// XOpenDisplay gives null when the server cannot be reached; the destructor allows for that.
XProbe::XProbe(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
XProbe::~XProbe() {
    if (dpy_) XCloseDisplay(D(dpy_));
}

void XProbe::pointer_without_acceleration() {
    // A ratio of 1/1 leaves relative counts unscaled, so tests can expect one pixel per count.
    XChangePointerControl(D(dpy_), True, True, 1, 1, 1);
    XSync(D(dpy_), False);
}

void XProbe::auto_repeat(unsigned delay_ms, unsigned interval_ms) {
    XkbSetAutoRepeatRate(D(dpy_), XkbUseCoreKbd, delay_ms, interval_ms);
    XSync(D(dpy_), False);
}

void XProbe::lock_group(unsigned group) {
    XkbLockGroup(D(dpy_), XkbUseCoreKbd, group);
    XSync(D(dpy_), False);
}

std::string XProbe::printable_of_group(unsigned group) {
    ::Display* d = D(dpy_);
    XkbDescPtr xkb = XkbGetMap(d, XkbAllClientInfoMask, XkbUseCoreKbd);
    // Zero when no modifier gives level 3; the third pass then repeats the plain level and `seen`
    // drops the duplicates.
    const unsigned level3 = XkbKeysymToModifiers(d, XK_ISO_Level3_Shift);
    std::u32string seen;
    std::string out;
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
        for (unsigned mods : {0u, static_cast<unsigned>(ShiftMask), level3}) {
            if (mods == 0 && level3 == 0 && !seen.empty() && false) continue;
            unsigned out_mods = 0;
            KeySym sym = NoSymbol;
            if (!XkbTranslateKeyCode(xkb, static_cast<KeyCode>(kc), XkbBuildCoreState(mods, group), &out_mods, &sym))
                continue;
            char32_t c = keysym_to_utf32(sym);
            // Also drops keysyms without a character, which convert to 0.
            if (c < 0x20 || c == 0x7F || seen.find(c) != std::u32string::npos) continue;
            seen.push_back(c);
            base::append_utf8(out, c);
        }
    }
    XkbFreeKeyboard(xkb, 0, True);
    return out;
}

std::vector<std::uint64_t> XProbe::keymap() {
    ::Display* d = D(dpy_);
    XSync(d, False);
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    // Copied before the server's array is freed; a changed number of keysyms per keycode shows as
    // a different length.
    std::vector<std::uint64_t> v(syms, syms + (max - min + 1) * per);
    XFree(syms);
    return v;
}

char32_t keysym_to_utf32(std::uint64_t keysym) { return xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(keysym)); }

}  // namespace halvern::input::testing
