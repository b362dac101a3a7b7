#include "platform/linux/x11_stack_facts.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/XRes.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <set>

#include "platform/linux/x11_display.hpp"
#include "platform/linux/x11_properties.hpp"
#include "platform/linux/xcb_reply.hpp"
#include "platform/windows.hpp"

namespace halvern::platform::x11 {

namespace {

template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

xcb_get_property_cookie_t ask_property(xcb_connection_t* c, Window w, Atom prop, Atom type) {
    return xcb_get_property(c, 0, static_cast<xcb_window_t>(w), static_cast<xcb_atom_t>(prop),
                            static_cast<xcb_atom_t>(type), 0, static_cast<std::uint32_t>(kPropertyCap));
}

Reply<xcb_get_property_reply_t> take_property(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, cookie, &error));
    std::free(error);
    if (r && r->type == XCB_NONE) r.reset();
    return r;
}

std::vector<Atom> atoms_of(const xcb_get_property_reply_t* r) {
    std::vector<Atom> out;
    if (!r || r->format != 32) return out;
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
    int n = xcb_get_property_value_length(r) / 4;
    for (int i = 0; i < n; ++i) out.push_back(v[i]);
    return out;
}

// WM_CLASS holds the instance name and the class name, each ended by NUL.
std::string class_of(const xcb_get_property_reply_t* r, std::size_t units) {
    if (!r || r->format != 8) return {};
    std::string_view bytes(static_cast<const char*>(xcb_get_property_value(r)),
                           static_cast<std::size_t>(xcb_get_property_value_length(r)));
    auto first = bytes.find('\0');
    if (first == std::string_view::npos) return {};
    auto rest = bytes.substr(first + 1);
    auto end = rest.find('\0');
    return bounded_utf8(rest.substr(0, end), units);
}

// One XRes request for every client behind the windows: a window's id
// carries its client's id in the bits above the server's resource mask.
void read_owners(::Display* dpy, std::uint32_t resource_mask, const std::vector<Window>& clients,
                 std::vector<ClientFacts>& facts) {
    std::set<XID> bases;
    for (Window w : clients) bases.insert(w & ~static_cast<XID>(resource_mask));
    std::vector<XResClientIdSpec> specs;
    for (XID b : bases) specs.push_back(XResClientIdSpec{b, XRES_CLIENT_ID_PID_MASK});
    if (specs.empty()) return;
    long n = 0;
    XResClientIdValue* ids = nullptr;
    ErrorTrap trap(dpy);
    Status st = XResQueryClientIds(dpy, static_cast<long>(specs.size()), specs.data(), &n, &ids);
    std::map<XID, std::uint32_t> pid_of;
    if (trap.check("XResQueryClientIds") && st == Success) {
        for (long i = 0; i < n; ++i) {
            pid_t pid = XResGetClientPid(&ids[i]);
            if (pid > 0) pid_of[ids[i].spec.client & ~static_cast<XID>(resource_mask)] = static_cast<std::uint32_t>(pid);
        }
    }
    if (ids) XResClientIdsDestroy(n, ids);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        auto it = pid_of.find(clients[i] & ~static_cast<XID>(resource_mask));
        if (it != pid_of.end()) facts[i].pid = it->second;
    }
}

}  // namespace

StackLook read_stack_look(::Display* dpy, Window root, Window skip, std::size_t cap, const StackAtoms& atoms,
                          std::size_t class_units, bool with_owners) {
    StackLook look;
    xcb_connection_t* c = XGetXCBConnection(dpy);
    {
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, static_cast<xcb_window_t>(root)), &error));
        std::free(error);
        if (!tree) return look;
        const xcb_window_t* kids = xcb_query_tree_children(tree.get());
        int n = xcb_query_tree_children_length(tree.get());
        for (int i = 0; i < n && look.frames.size() < cap; ++i) {
            if (kids[i] != skip) look.frames.push_back(kids[i]);
        }
    }
    const std::size_t count = look.frames.size();

    // Round 1: which frames are clients themselves.
    std::vector<xcb_get_property_cookie_t> state_asks;
    for (Window f : look.frames) state_asks.push_back(ask_property(c, f, atoms.wm_state, atoms.wm_state));
    look.clients = look.frames;
    std::vector<std::size_t> framed;
    for (std::size_t i = 0; i < count; ++i) {
        if (!take_property(c, state_asks[i])) framed.push_back(i);
    }
    // Round 2: the children of the others; round 3: which child is the client.
    std::vector<xcb_query_tree_cookie_t> tree_asks;
    for (std::size_t i : framed) tree_asks.push_back(xcb_query_tree(c, static_cast<xcb_window_t>(look.frames[i])));
    std::vector<std::vector<Window>> children(framed.size());
    for (std::size_t k = 0; k < framed.size(); ++k) {
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, tree_asks[k], &error));
        std::free(error);
        if (!tree) continue;
        const xcb_window_t* kids = xcb_query_tree_children(tree.get());
        int n = xcb_query_tree_children_length(tree.get());
        for (int i = 0; i < n && i < static_cast<int>(cap); ++i) children[k].push_back(kids[i]);
    }
    std::vector<std::vector<xcb_get_property_cookie_t>> child_asks(framed.size());
    for (std::size_t k = 0; k < framed.size(); ++k) {
        for (Window w : children[k]) child_asks[k].push_back(ask_property(c, w, atoms.wm_state, atoms.wm_state));
    }
    for (std::size_t k = 0; k < framed.size(); ++k) {
        bool found = false;
        for (std::size_t j = 0; j < children[k].size(); ++j) {
            // Every reply is taken, so none is left queued.
            if (take_property(c, child_asks[k][j]) && !found) {
                look.clients[framed[k]] = children[k][j];
                found = true;
            }
        }
    }

    // Round 4: each client's facts.
    auto current_ask = ask_property(c, root, atoms.net_current_desktop, XA_CARDINAL);
    std::vector<xcb_get_window_attributes_cookie_t> attr_asks;
    std::vector<xcb_get_property_cookie_t> class_asks, protocol_asks, net_state_asks, extent_asks, desktop_asks;
    std::vector<xcb_get_geometry_cookie_t> geometry_asks;
    std::vector<xcb_translate_coordinates_cookie_t> place_asks;
    std::vector<xcb_shape_get_rectangles_cookie_t> shape_asks;
    for (std::size_t i = 0; i < count; ++i) {
        auto client = static_cast<xcb_window_t>(look.clients[i]);
        attr_asks.push_back(xcb_get_window_attributes(c, static_cast<xcb_window_t>(look.frames[i])));
        class_asks.push_back(ask_property(c, client, XA_WM_CLASS, XA_STRING));
        protocol_asks.push_back(ask_property(c, client, atoms.wm_protocols, XA_ATOM));
        net_state_asks.push_back(ask_property(c, client, atoms.net_wm_state, XA_ATOM));
        extent_asks.push_back(ask_property(c, client, atoms.net_frame_extents, XA_CARDINAL));
        desktop_asks.push_back(ask_property(c, client, atoms.net_wm_desktop, XA_CARDINAL));
        geometry_asks.push_back(xcb_get_geometry(c, client));
        place_asks.push_back(xcb_translate_coordinates(c, client, static_cast<xcb_window_t>(root), 0, 0));
        shape_asks.push_back(xcb_shape_get_rectangles(c, static_cast<xcb_window_t>(look.frames[i]), XCB_SHAPE_SK_INPUT));
    }
    if (auto current = atoms_of(take_property(c, current_ask).get()); !current.empty()) look.current_desktop = current[0];
    look.facts.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto& f = look.facts[i];
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c, attr_asks[i], &error));
        std::free(error);
        error = nullptr;
        if (a) {
            f.viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
            f.override_redirect = a->override_redirect != 0;
        }
        f.cls = class_of(take_property(c, class_asks[i]).get(), class_units);
        f.protocols = atoms_of(take_property(c, protocol_asks[i]).get());
        f.states = atoms_of(take_property(c, net_state_asks[i]).get());
        auto extents = atoms_of(take_property(c, extent_asks[i]).get());  // left, right, top, bottom
        if (auto desktop = atoms_of(take_property(c, desktop_asks[i]).get()); !desktop.empty()) f.desktop = desktop[0];
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometry_asks[i], &error));
        std::free(error);
        error = nullptr;
        Reply<xcb_translate_coordinates_reply_t> place(xcb_translate_coordinates_reply(c, place_asks[i], &error));
        std::free(error);
        error = nullptr;
        if (geometry && place) {
            f.has_rect = true;
            f.left = place->dst_x;
            f.top = place->dst_y;
            f.right = f.left + geometry->width;
            f.bottom = f.top + geometry->height;
            if (extents.size() == 4) {
                f.left -= static_cast<int>(extents[0]);
                f.right += static_cast<int>(extents[1]);
                f.top -= static_cast<int>(extents[2]);
                f.bottom += static_cast<int>(extents[3]);
            }
        }
        Reply<xcb_shape_get_rectangles_reply_t> shape(xcb_shape_get_rectangles_reply(c, shape_asks[i], &error));
        std::free(error);
        f.input_shape_empty = shape && shape->rectangles_len == 0;
    }
    if (with_owners) read_owners(dpy, xcb_get_setup(c)->resource_id_mask, look.clients, look.facts);
    for (std::size_t i = 0; i < count; ++i) look.client_at.emplace(look.clients[i], i);
    return look;
}

}  // namespace halvern::platform::x11
