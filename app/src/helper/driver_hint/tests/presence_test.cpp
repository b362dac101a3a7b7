// The probe over a scripted desktop: what is skipped on the walk up from
// the main window, the monitor, the cloak, and the bound of 2,048 windows.

#include <gtest/gtest.h>

#include "app/src/helper/driver_hint/presence.hpp"
#include "base/log/capture_sink.hpp"
#include "platform/testing/sim_window.hpp"

namespace halvern::app::driver_hint {
namespace {

using platform::SimWindow;
using platform::WindowRect;

constexpr platform::WindowId kMain = 10;
constexpr std::uint32_t kOurs = 4242;

SimWindow window(platform::WindowId id, std::uint32_t pid, WindowRect bounds) {
    auto w = platform::testing::sim_window(id, pid, "cls", "title");
    w.bounds = bounds;
    return w;
}

struct Desk {
    platform::SimWindowSystem windows;
    platform::SimWindowExtras extras;
    Desk() { windows.windows.push_back(window(kMain, kOurs, {0, 0, 800, 600})); }
    // Windows above the main one, the front one first.
    void above(std::vector<SimWindow> front_first) {
        windows.windows.insert(windows.windows.begin(), front_first.begin(), front_first.end());
    }
    MainWindowPresence probe() { return main_window_uncovered_share(kMain, {&windows, &extras, kOurs}); }
};

TEST(MainWindowProbe, WhatCoversTheMainWindow) {
    log::ScopedCapture logs;
    Desk desk;
    EXPECT_EQ(desk.probe().visible_pct, 100u);
    auto half = window(20, 77, {0, 0, 400, 600});
    auto minimized = window(21, 77, {400, 0, 800, 600});
    minimized.minimized = true;
    auto elsewhere = window(22, 77, {400, 0, 800, 600});
    elsewhere.cloaked = true;
    auto ours = window(23, kOurs, {400, 0, 800, 600});
    auto through = window(24, 77, {400, 0, 800, 600});
    auto hidden = window(25, 77, {400, 0, 800, 600});
    hidden.visible = false;
    auto outside = window(26, 77, {900, 0, 1000, 100});
    desk.extras.through.push_back(24);
    desk.above({half, minimized, elsewhere, ours, through, hidden, outside});
    // Below the main window covers nothing.
    desk.windows.windows.push_back(window(30, 77, {0, 0, 800, 600}));
    auto p = desk.probe();
    EXPECT_TRUE(p.on_screen);
    EXPECT_EQ(p.visible_pct, 50u);
    auto share = logs->find(kTarget, "driver toast: the main window's share left uncovered");
    ASSERT_FALSE(share.empty());
    EXPECT_EQ(share.back().field_text("walked"), "7");
    EXPECT_EQ(share.back().field_text("covering"), "2");

    desk.above({window(40, 77, {0, 0, 408, 600})});
    EXPECT_EQ(desk.probe().why, "covered by other windows");
}

TEST(MainWindowProbe, TheWindowsOwnState) {
    Desk desk;
    desk.windows.windows[0].cloaked = true;
    EXPECT_EQ(desk.probe().why, "cloaked (on another virtual desktop)");
    desk.windows.windows[0].cloaked = std::nullopt;  // a failed query is not cloaked
    EXPECT_TRUE(desk.probe().on_screen);
    desk.windows.windows[0].bounds = WindowRect{3000, 0, 3800, 600};
    EXPECT_EQ(desk.probe().why, "on no monitor");
    desk.windows.windows[0].bounds = std::nullopt;
    desk.windows.windows[0].rects = base::fail("gone");
    EXPECT_EQ(desk.probe().why, "its bounds could not be read");
    desk.windows.windows[0].bounds = WindowRect{100, 100, 100, 600};
    EXPECT_EQ(desk.probe().why, "covered by other windows");
}

TEST(MainWindowProbe, TheWalkStopsAt2048Windows) {
    log::ScopedCapture logs;
    Desk desk;
    std::vector<SimWindow> many;
    // The front-most one would cover it all, but lies past the bound.
    many.push_back(window(1000, 77, {0, 0, 800, 600}));
    for (platform::WindowId i = 0; i < 2100; ++i) {
        auto w = window(2000 + i, 77, {0, 0, 800, 600});
        w.visible = false;
        many.push_back(w);
    }
    desk.above(many);
    EXPECT_EQ(desk.probe().visible_pct, 100u);
    EXPECT_EQ(logs->find(kTarget, "driver toast: the main window's share left uncovered").back().field_text("walked"),
              "2048");
}

}  // namespace
}  // namespace halvern::app::driver_hint
