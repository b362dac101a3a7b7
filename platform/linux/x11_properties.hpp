#pragma once
// Window properties read with a cap: what another program wrote is never
// taken whole, and a window gone mid-read is no property.

#include <X11/Xlib.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace halvern::platform::x11 {

// No property we read is longer than this (in 32-bit units).
inline constexpr long kPropertyCap = 1024;

// 32-bit items (as Xlib gives them, in longs); none when absent, of
// another type or format, or on an X error.
[[nodiscard]] std::optional<std::vector<unsigned long>> read_cardinals(::Display* dpy, Window w, Atom prop, Atom type);
// 8-bit items.
[[nodiscard]] std::optional<std::string> read_bytes(::Display* dpy, Window w, Atom prop, Atom type);
// WM_CLASS's class part, cut at `units` UTF-16 units; empty when unread.
[[nodiscard]] std::string read_class(::Display* dpy, Window w, std::size_t units);
// _NET_WM_NAME, else WM_NAME as Latin-1, cut at `units`; empty when unread.
[[nodiscard]] std::string read_title(::Display* dpy, Window w, Atom net_wm_name, Atom utf8_string, std::size_t units);

}  // namespace halvern::platform::x11
