#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "platform/linux/x11_display.hpp"
#include "platform/linux/x11_properties.hpp"
#include "platform/windows.hpp"

namespace halvern::platform {
namespace {

std::string file_name(const std::string& path) {
    auto cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

base::Result<std::string> read_exe_link(std::uint32_t pid) {
    std::string link = fmt::format("/proc/{}/exe", pid);
    char buf[4096];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    if (n < 0) return base::fail(fmt::format("readlink({}): {}", link, std::strerror(errno)));
    return bounded_utf8(std::string_view(buf, static_cast<std::size_t>(n)), kPathUnits);
}

class X11Windows final : public WindowSystem {
public:
    explicit X11Windows(x11::Display display) : display_(std::move(display)) {
        ::Display* d = dpy();
        root_ = DefaultRootWindow(d);
        const char* names[] = {"_NET_CLIENT_LIST_STACKING", "_NET_WM_PID", "_NET_WM_NAME", "UTF8_STRING",
                               "WM_STATE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_DESKTOP",
                               "_NET_CURRENT_DESKTOP", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL",
                               "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_FRAME_EXTENTS"};
        XInternAtoms(d, const_cast<char**>(names), kAtoms, False, atoms_);
    }

    base::Result<std::map<std::uint32_t, std::string>> process_names() override {
        DIR* dir = opendir("/proc");
        if (!dir) return base::fail(fmt::format("opendir(/proc): {}", std::strerror(errno)));
        std::map<std::uint32_t, std::string> names;
        while (dirent* e = readdir(dir)) {
            char* end = nullptr;
            unsigned long pid = std::strtoul(e->d_name, &end, 10);
            if (!end || *end != '\0' || pid == 0 || pid > 0xffffffffUL) continue;
            auto p = static_cast<std::uint32_t>(pid);
            if (auto path = read_exe_link(p)) {
                names[p] = file_name(*path);
                continue;
            }
            // Another user's process: its short command name.
            std::ifstream comm(fmt::format("/proc/{}/comm", p));
            std::string name;
            if (comm && std::getline(comm, name)) names[p] = bounded_utf8(name, 260);
        }
        closedir(dir);
        return names;
    }

    base::Result<std::vector<WindowId>> top_level_windows() override {
        std::vector<WindowId> ids;
        auto stacking = cardinals(root_, atom(kClientListStacking), XA_WINDOW);
        if (stacking && !stacking->empty()) {
            ids.assign(stacking->rbegin(), stacking->rend());  // listed bottom first
            return ids;
        }
        // No window manager: the root's children, bottom first.
        x11::ErrorTrap trap(dpy());
        Window r = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        Status ok = XQueryTree(dpy(), root_, &r, &parent, &children, &n);
        if (auto c = trap.check("XQueryTree"); !c) return std::unexpected(c.error());
        if (!ok) return base::fail("XQueryTree failed");
        for (unsigned i = n; i-- > 0;) ids.push_back(children[i]);
        if (children) XFree(children);
        return ids;
    }

    std::uint32_t window_pid(WindowId w) override {
        auto v = cardinals(w, atom(kWmPid), XA_CARDINAL);
        return v && !v->empty() ? static_cast<std::uint32_t>((*v)[0]) : 0;
    }

    std::string window_class(WindowId w) override { return x11::read_class(dpy(), w, kClassUnits); }

    std::string window_title(WindowId w) override {
        return x11::read_title(dpy(), w, atom(kNetWmName), atom(kUtf8String), kTitleUnits);
    }

    bool visible(WindowId w) override {
        auto a = attributes(w);
        return (a && a->map_state == IsViewable) || minimized(w);
    }

    bool minimized(WindowId w) override {
        auto state = cardinals(w, atom(kWmState), atom(kWmState));
        if (state && !state->empty() && (*state)[0] == IconicState) return true;
        auto net = cardinals(w, atom(kNetWmState), XA_ATOM);
        if (!net) return false;
        for (auto a : *net) {
            if (a == atom(kNetWmStateHidden)) return true;
        }
        return false;
    }

    std::optional<bool> cloaked(WindowId w) override {
        auto desk = cardinals(w, atom(kNetWmDesktop), XA_CARDINAL);
        auto current = cardinals(root_, atom(kNetCurrentDesktop), XA_CARDINAL);
        if (!desk || desk->empty() || !current || current->empty()) return std::nullopt;
        if ((*desk)[0] == 0xFFFFFFFFul) return false;  // on every desktop
        return (*desk)[0] != (*current)[0];
    }

    bool has_owner(WindowId w) override {
        x11::ErrorTrap trap(dpy());
        Window owner = 0;
        Status ok = XGetTransientForHint(dpy(), w, &owner);
        (void)trap.check("XGetTransientForHint");
        return ok && owner != 0;
    }

    bool tool_window(WindowId w) override {
        auto types = cardinals(w, atom(kNetWmWindowType), XA_ATOM);
        if (!types || types->empty()) return false;
        for (auto t : *types) {
            if (t == atom(kTypeNormal) || t == atom(kTypeDialog)) return false;
        }
        return true;
    }

    std::optional<WindowRect> bounds(WindowId w) override {
        auto client = client_rect(w);
        if (!client) return std::nullopt;
        WindowRect b = *client;
        auto frame = cardinals(w, atom(kNetFrameExtents), XA_CARDINAL);
        if (frame && frame->size() == 4) {  // left, right, top, bottom
            b.left -= static_cast<std::int32_t>((*frame)[0]);
            b.right += static_cast<std::int32_t>((*frame)[1]);
            b.top -= static_cast<std::int32_t>((*frame)[2]);
            b.bottom += static_cast<std::int32_t>((*frame)[3]);
        }
        return b;
    }

    base::Result<WindowRects> window_rects(WindowId w) override {
        auto client = client_rect(w);
        if (!client) return std::unexpected(client.error());
        WindowRects r;
        r.client = *client;
        r.bounds = bounds(w).value_or(*client);
        // X has no per-window DPI: a window draws at its monitor's.
        int screen = DefaultScreen(dpy());
        double mm = DisplayWidthMM(dpy(), screen);
        auto dpi = mm > 0 ? static_cast<std::uint32_t>(DisplayWidth(dpy(), screen) * 25.4 / mm + 0.5) : 96u;
        r.window_dpi = r.monitor_dpi = dpi;
        return r;
    }

    base::Result<std::string> process_image_path(std::uint32_t pid) override { return read_exe_link(pid); }

private:
    enum AtomIndex {
        kClientListStacking, kWmPid, kNetWmName, kUtf8String, kWmState, kNetWmState, kNetWmStateHidden,
        kNetWmDesktop, kNetCurrentDesktop, kNetWmWindowType, kTypeNormal, kTypeDialog, kNetFrameExtents, kAtoms
    };
    Atom atom(AtomIndex i) const { return atoms_[i]; }
    ::Display* dpy() const { return display_.get(); }

    base::Result<WindowRect> client_rect(WindowId w) {
        x11::ErrorTrap trap(dpy());
        XWindowAttributes a{};
        Status ok = XGetWindowAttributes(dpy(), w, &a);
        int x = 0, y = 0;
        Window child = 0;
        if (ok) XTranslateCoordinates(dpy(), w, root_, 0, 0, &x, &y, &child);
        if (auto c = trap.check("XGetWindowAttributes"); !c) return std::unexpected(c.error());
        if (!ok) return base::fail("XGetWindowAttributes: the window is gone");
        return WindowRect{x, y, x + a.width, y + a.height};
    }

    std::optional<XWindowAttributes> attributes(WindowId w) {
        x11::ErrorTrap trap(dpy());
        XWindowAttributes a{};
        Status ok = XGetWindowAttributes(dpy(), w, &a);
        if (!trap.check("XGetWindowAttributes") || !ok) return std::nullopt;
        return a;
    }

    std::optional<std::vector<unsigned long>> cardinals(Window w, Atom prop, Atom type) {
        return x11::read_cardinals(dpy(), w, prop, type);
    }

    x11::Display display_;
    Window root_ = 0;
    Atom atoms_[kAtoms] = {};
};

}  // namespace

base::Result<std::unique_ptr<WindowSystem>> open_x11_windows(const std::string& display) {
    auto d = x11::Display::open(display);
    if (!d) return std::unexpected(d.error());
    return std::unique_ptr<WindowSystem>(std::make_unique<X11Windows>(std::move(*d)));
}

}  // namespace halvern::platform
