// The probe over a real X server: a helper's windows above the main one,
// one minimized, one on another desktop, one that lets clicks through, and
// the stacking list a window manager keeps.

#include <gtest/gtest.h>

#include "app/src/helper/driver_hint/presence.hpp"
#include "platform/testing/x11_draw.hpp"
#include "platform/testing/xvfb.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace halvern::app::driver_hint {
namespace {

constexpr std::uint32_t kOurs = 4242;
constexpr std::uint32_t kHelper = 777;

void set_cardinal(::Display* dpy, Window w, const char* name, unsigned long value) {
    const Atom atom = XInternAtom(dpy, name, False);
    XChangeProperty(dpy, w, atom, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
}

TEST(X11MainWindowProbe, AHelpersWindowsOverTheMainWindow) {
    auto x = platform::Xvfb::start("1280x800x24");
    if (!x) GTEST_SKIP() << "Xvfb is not available";
    platform::XDraw draw(x->display());
    ASSERT_TRUE(draw.ok());
    ::Display* dpy = XOpenDisplay(x->display().c_str());
    ASSERT_NE(dpy, nullptr);
    set_cardinal(dpy, DefaultRootWindow(dpy), "_NET_CURRENT_DESKTOP", 0);

    const auto main = draw.window(0, 0, 800, 600, 0x202020);
    draw.set_pid(main, kOurs);
    const auto left = draw.window(0, 0, 400, 600, 0xff0000);  // the helper's: half of it
    draw.set_pid(left, kHelper);
    const auto minimized = draw.window(400, 0, 400, 600, 0x00ff00);
    draw.set_pid(minimized, kHelper);
    draw.set_iconic(minimized);
    const auto elsewhere = draw.window(400, 0, 400, 600, 0x0000ff);
    draw.set_pid(elsewhere, kHelper);
    set_cardinal(dpy, static_cast<Window>(elsewhere), "_NET_WM_DESKTOP", 1);
    const auto through = draw.window(400, 0, 400, 600, 0xffff00);
    draw.set_pid(through, kHelper);
    XShapeCombineRectangles(dpy, static_cast<Window>(through), ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    const auto ours = draw.window(400, 0, 400, 600, 0x00ffff);  // the pairing request window
    draw.set_pid(ours, kOurs);
    XSync(dpy, False);
    draw.set_client_list({main, left, minimized, elsewhere, through, ours});

    auto windows = platform::open_x11_windows(x->display());
    auto extras = platform::open_x11_window_extras(x->display());
    ASSERT_TRUE(windows && extras);
    const ProbeDesk desk{windows->get(), extras->get(), kOurs};
    auto p = main_window_uncovered_share(main, desk);
    EXPECT_TRUE(p.on_screen);
    EXPECT_EQ(p.visible_pct, 50u);

    // A second helper window over a little more: covered.
    const auto more = draw.window(390, 0, 20, 600, 0xff00ff);
    draw.set_pid(more, kHelper);
    draw.set_client_list({main, left, minimized, elsewhere, through, ours, more});
    EXPECT_EQ(main_window_uncovered_share(main, desk).why, "covered by other windows");

    // The main window itself on another desktop.
    set_cardinal(dpy, static_cast<Window>(main), "_NET_WM_DESKTOP", 1);
    XSync(dpy, False);
    EXPECT_EQ(main_window_uncovered_share(main, desk).why, "cloaked (on another virtual desktop)");
    XCloseDisplay(dpy);
}

}  // namespace
}  // namespace halvern::app::driver_hint
