#pragma once
// The stacking of one look with what the helper asks of every window in
// it, read in a few pipelined rounds rather than several round trips a
// window: with hundreds of windows the waits, not the server, are the cost.

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <map>
#include <optional>
#include <vector>

namespace halvern::platform::x11 {

struct StackAtoms {
    Atom wm_state = 0;
    Atom wm_protocols = 0;
    Atom net_wm_state = 0;
    Atom net_frame_extents = 0;
    Atom net_wm_desktop = 0;
    Atom net_current_desktop = 0;
};

// What one client showed at the look. A window gone mid-read shows as
// unmapped, without class, states or owner.
struct ClientFacts {
    bool viewable = false;
    bool override_redirect = false;
    std::string cls;                  // WM_CLASS's class part, bounded
    std::vector<Atom> protocols;      // WM_PROTOCOLS
    std::vector<Atom> states;         // _NET_WM_STATE
    std::uint32_t pid = 0;            // the server's account of its client; 0 unknown
    // The client's rectangle on the root with the window manager's
    // extents around it; none when it could not be read.
    bool has_rect = false;
    int left = 0, top = 0, right = 0, bottom = 0;
    std::optional<unsigned long> desktop;  // _NET_WM_DESKTOP
    bool input_shape_empty = false;        // the frame takes no clicks
};

// The root's children bottom first, the client each stands for (a window
// manager's frame stands for the window inside it that has WM_STATE) and
// that client's facts, in the same order.
struct StackLook {
    std::vector<Window> frames;
    std::vector<Window> clients;
    std::vector<ClientFacts> facts;
    std::map<Window, std::size_t> client_at;
    std::optional<unsigned long> current_desktop;  // the root's _NET_CURRENT_DESKTOP
};

// At most `cap` windows; `skip` (the helper's own stamp window) is left
// out. `class_units` bounds the class text; owners only when `with_owners`
// (the server has XRes).
[[nodiscard]] StackLook read_stack_look(::Display* dpy, Window root, Window skip, std::size_t cap,
                                        const StackAtoms& atoms, std::size_t class_units, bool with_owners);

}  // namespace halvern::platform::x11
