// The request window on a real desktop: Xvfb with openbox, a dock window
// whose strut takes one side of the screen (the work area follows it), and
// another keep-above window that has the focus. Placed and shown as the
// prompt does it, the window stands in the work area's corner by the
// taskbar, the focus stays where it was, and the raise puts it above the
// other keep-above window; the bottom case is kept as a screenshot.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <vector>

#include "app/src/ground/testing/bus_peers.hpp"
#include "app/src/ground/testing/gtk_child.hpp"
#include "app/src/owner/pair_prompt/window.hpp"
#include "platform/shell/shell.hpp"
#include "platform/testing/screenshot.hpp"

namespace halvern::app::pair_prompt {
namespace {

namespace shell = platform::shell;
using namespace std::chrono_literals;

enum Verdict : int {
    kPassed = testing::kChildPassed,
    kNoShell = testing::kChildNoShell,
    kNoDisplay = 10,
    kNoManager,
    kNoWorkArea,
    kNoFocus,
    kNoWindow,
    kNotPlaced,
    kWrongCorner,
    kNotShown,
    kFocusTaken,
    kNotAbove,
    kNoScreenshot,
};

constexpr int kScreenW = 1024;
constexpr int kScreenH = 768;
constexpr int kDock = 40;

// The side the dock takes in this run (set before the child forks).
std::string g_side = "bottom";

std::vector<long> root_longs(Display* d, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, name, False), 0, 64, False, AnyPropertyType, &type,
                           &format, &n, &after, &data) == Success &&
        data && format == 32) {
        const long* v = reinterpret_cast<const long*>(data);
        out.assign(v, v + n);
    }
    if (data) XFree(data);
    return out;
}

// Waits, on the root window's property changes, until `done` holds; 20 s at most.
bool wait_on_root(Display* d, const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask);
    XSync(d, False);
    for (;;) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
        }
        if (done()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0) return false;
    }
}

// A dock window along `side` with its strut set, mapped.
Window make_dock(Display* d, const std::string& side) {
    int x = 0, y = 0, w = kScreenW, h = kDock;
    long strut[12] = {};
    if (side == "bottom") {
        y = kScreenH - kDock;
        strut[3] = kDock, strut[10] = 0, strut[11] = kScreenW - 1;
    } else if (side == "top") {
        strut[2] = kDock, strut[8] = 0, strut[9] = kScreenW - 1;
    } else if (side == "left") {
        w = kDock, h = kScreenH;
        strut[0] = kDock, strut[4] = 0, strut[5] = kScreenH - 1;
    } else {
        x = kScreenW - kDock, w = kDock, h = kScreenH;
        strut[1] = kDock, strut[6] = 0, strut[7] = kScreenH - 1;
    }
    Window dock = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w),
                                      static_cast<unsigned>(h), 0, 0, 0x3050a0);
    Atom dock_type = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(d, dock, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&dock_type), 1);
    XChangeProperty(d, dock, XInternAtom(d, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(strut), 12);
    XChangeProperty(d, dock, XInternAtom(d, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(strut), 4);
    XMapWindow(d, dock);
    XFlush(d);
    return dock;
}

// The work area `side`'s dock leaves: x, y, width, height.
std::vector<long> expected_work_area(const std::string& side) {
    if (side == "bottom") return {0, 0, kScreenW, kScreenH - kDock};
    if (side == "top") return {0, kDock, kScreenW, kScreenH - kDock};
    if (side == "left") return {kDock, 0, kScreenW - kDock, kScreenH};
    return {0, 0, kScreenW - kDock, kScreenH};
}

// A keep-above window of our own, mapped.
Window make_above(Display* d) {
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 300, 200, 500, 400, 0, 0, 0xe0e0e0);
    Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&above), 1);
    XMapWindow(d, w);
    return w;
}

// Asks the manager to give `w` the focus.
void ask_focus(Display* d, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // a pager's request: the manager honours it
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d);
}

// Where `list` (the manager's stacking, bottom first) has `w`; -1 when absent.
long stack_index(const std::vector<long>& list, Window w) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (static_cast<Window>(list[i]) == w) return static_cast<long>(i);
    }
    return -1;
}

int run_child(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return kNoDisplay;
    // The dock and the other window stand before the manager starts, which
    // takes in what is mapped when it starts: nothing races its start-up.
    make_dock(d, g_side);
    const Window other = make_above(d);
    XSync(d, False);
    const pid_t openbox = testing::spawn_program({"/usr/bin/openbox", "--sm-disable"});
    struct Reap {
        pid_t pid;
        ~Reap() { testing::end_program(pid); }
    } reap{openbox};
    if (!wait_on_root(d, [&] { return stack_index(root_longs(d, "_NET_CLIENT_LIST"), other) >= 0; })) {
        return kNoManager;
    }
    const auto work = expected_work_area(g_side);
    if (!wait_on_root(d, [&] {
            auto area = root_longs(d, "_NET_WORKAREA");
            return area.size() >= 4 && std::vector<long>(area.begin(), area.begin() + 4) == work;
        })) {
        return kNoWorkArea;
    }
    ask_focus(d, other);
    if (!wait_on_root(d, [&] {
            auto active = root_longs(d, "_NET_ACTIVE_WINDOW");
            return !active.empty() && static_cast<Window>(active[0]) == other;
        })) {
        return kNoFocus;
    }

    shell::Builder builder;
    shell::Context context;
    shell::WindowConfig pair;
    pair.label = std::string(kPairWindow);
    pair.width = 380;
    pair.height = 196;
    pair.visible = false;
    pair.focused = false;
    pair.resizable = false;
    pair.decorations = false;
    pair.always_on_top = true;
    pair.html = "<html><body style='background:#bff23a'></body></html>";
    context.windows.push_back(pair);
    auto app = builder.build(std::move(context));
    if (!app) return kNoShell;
    app->open_for_tests();
    auto* window = app->handle().get_window(std::string(kPairWindow));
    if (!window) return kNoWindow;
    auto handle = window->native_handle();
    if (!handle) return kNoWindow;

    PlaceOrder order;
    order.request_id = "req-1";
    order.height_css = 240;
    order.fitted = true;
    order.page_text_scale = 1.0;
    order.first_show = true;
    auto placed = place_pair_window(app->handle(), order);
    if (!placed || !*placed) return kNotPlaced;
    if (!show_pair_window(app->handle(), order, **placed)) return kNotShown;
    // The corner: 12 px in from the work area's edges by the taskbar.
    const long inset = 12, w = 380, h = 240;
    const long right = work[0] + work[2] - w - inset, bottom = work[1] + work[3] - h - inset;
    const long want_x = g_side == "left" ? work[0] + inset : right;
    const long want_y = g_side == "top" ? work[1] + inset : bottom;
    if ((*placed)->x != want_x || (*placed)->y != want_y || (*placed)->taskbar != g_side) return kWrongCorner;

    // Shown by the manager, then raised (the posted raise runs on a turn of the loop).
    const Window mine = static_cast<Window>(*handle);
    bool mapped = wait_on_root(d, [&] {
        app->turn_for_tests();
        return stack_index(root_longs(d, "_NET_CLIENT_LIST_STACKING"), mine) >= 0;
    });
    if (!mapped) return kNotShown;
    if (!wait_on_root(d, [&] {
            app->turn_for_tests();
            auto stack = root_longs(d, "_NET_CLIENT_LIST_STACKING");
            return stack_index(stack, mine) > stack_index(stack, other);
        })) {
        return kNotAbove;
    }
    auto active = root_longs(d, "_NET_ACTIVE_WINDOW");
    if (active.empty() || static_cast<Window>(active[0]) != other) return kFocusTaken;
    auto geometry = window->outer_position();
    if (!geometry || geometry->first != want_x || geometry->second != want_y) return kWrongCorner;
    if (g_side == "bottom") {
        // The page paints once the window is up; the shot waits for its colour.
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (!platform::root_shows_colour(display, 0xBFF23A) && std::chrono::steady_clock::now() < give_up) {
            app->turn_for_tests();
        }
        if (!platform::screenshot_root(display,
                                       std::filesystem::path(HALVERN_SCREENSHOT_DIR) / "pair_request_corner.ppm")) {
            return kNoScreenshot;
        }
    }
    XCloseDisplay(d);
    return kPassed;
}

TEST(RequestWindowOnADesktop, InTheCornerByTheTaskbarWithoutTheFocusAboveAnotherKeepAboveWindow) {
    if (::access("/usr/bin/openbox", X_OK) != 0) GTEST_SKIP() << "openbox is not installed";
    for (const char* side : {"bottom", "top", "left", "right"}) {
        SCOPED_TRACE(side);
        g_side = side;
        const auto run = testing::run_gtk_child("1024x768x24", run_child);
        if (run.skip) GTEST_SKIP() << *run.skip;
        EXPECT_EQ(run.code, kPassed);
    }
}

}  // namespace
}  // namespace halvern::app::pair_prompt
