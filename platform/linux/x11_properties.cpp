#include "platform/linux/x11_properties.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include "platform/linux/x11_display.hpp"
#include "platform/windows.hpp"

namespace halvern::platform::x11 {

namespace {

template <class F>
auto read_capped_property(::Display* dpy, Window w, Atom prop, Atom type, int want_format, F&& take)
    -> std::optional<decltype(take(static_cast<unsigned char*>(nullptr), 0ul))> {
    ErrorTrap trap(dpy);
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    int rc = XGetWindowProperty(dpy, w, prop, 0, kPropertyCap, False, type, &actual, &format, &n, &after, &data);
    bool ok = trap.check("XGetWindowProperty").has_value() && rc == Success && data && format == want_format;
    std::optional<decltype(take(data, n))> out;
    if (ok) out.emplace(take(data, n));
    if (data) XFree(data);
    return out;
}

}  // namespace

std::optional<std::vector<unsigned long>> read_cardinals(::Display* dpy, Window w, Atom prop, Atom type) {
    return read_capped_property(dpy, w, prop, type, 32, [](unsigned char* data, unsigned long n) {
        auto* items = reinterpret_cast<unsigned long*>(data);  // longs, as Xlib gives 32-bit items
        return std::vector<unsigned long>(items, items + n);
    });
}

std::optional<std::string> read_bytes(::Display* dpy, Window w, Atom prop, Atom type) {
    return read_capped_property(dpy, w, prop, type, 8,
                         [](unsigned char* data, unsigned long n) { return std::string(reinterpret_cast<char*>(data), n); });
}

std::string read_class(::Display* dpy, Window w, std::size_t units) {
    ErrorTrap trap(dpy);
    XClassHint hint{};
    Status ok = XGetClassHint(dpy, w, &hint);
    std::string cls;
    if (ok && hint.res_class) cls = bounded_utf8(hint.res_class, units);
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    (void)trap.check("XGetClassHint");
    return cls;
}

std::string read_title(::Display* dpy, Window w, Atom net_wm_name, Atom utf8_string, std::size_t units) {
    if (auto name = read_bytes(dpy, w, net_wm_name, utf8_string); name && !name->empty()) {
        return bounded_utf8(*name, units);
    }
    if (auto name = read_bytes(dpy, w, XA_WM_NAME, XA_STRING)) {
        std::string utf8;  // Latin-1
        for (unsigned char c : *name) {
            if (c < 0x80) {
                utf8 += static_cast<char>(c);
            } else {
                utf8 += static_cast<char>(0xC0 | (c >> 6));
                utf8 += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return bounded_utf8(utf8, units);
    }
    return "";
}

}  // namespace halvern::platform::x11
