// One fit on the GTK shell under a private X server: a main window pushed
// past the screen's corner is brought back inside the work area.

#include <gtest/gtest.h>

#include <thread>

#include "app/src/ground/testing/gtk_child.hpp"
#include "app/src/window/window_fit/fit.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::window_fit {
namespace {

namespace shell = platform::shell;

// The child's exit code, returned by run_child and compared in the test; the codes without a
// helper constant count up from 10, so kStillOutside is 14.
enum Verdict : int {
    kPassed = testing::kChildPassed,
    kNoWebKit = testing::kChildNoShell,
    kNoWindow = 10,
    kNoMonitor,
    kNoPlace,
    kNotMoved,
    kStillOutside
};

// Turns the loop until `done` holds, for at most two seconds.
template <class F>
bool turn_until(shell::App& app, F done) {
    // The sleep follows a failed check, so a condition met after the first turn costs no wait.
    for (int i = 0; i < 100; ++i) {
        app.turn_for_tests();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int run_child(const std::string&) {
    shell::Builder builder;
    shell::Context context;
    shell::WindowConfig main;
    main.label = "main";
    main.width = 300;
    main.height = 200;
    main.html = "<html><body></body></html>";
    context.windows.push_back(main);
    auto app = builder.build(std::move(context));
    if (!app) return kNoWebKit;
    app->open_for_tests();
    shell::Window* window = app->handle().get_window("main");
    if (!window) return kNoWindow;
    // The geometry can be absent at first, so the loop turns until it can be read, before the
    // window is moved.
    if (!turn_until(*app, [&] { return window->geometry().has_value(); })) return kNoPlace;
    // A 300 x 200 window at (700, 500) reaches to 1000 x 700, past both edges of the 800 x 600
    // screen.
    if (!window->set_position(700, 500)) return kNotMoved;
    // Without this wait the fit could be given the place from before the move.
    if (!turn_until(*app, [&] {
            auto p = read_main_window_place(*window);
            return p && p->x == 700;
        })) {
        return kNotMoved;
    }
    auto monitor = main_window_monitor(*window);
    // The bounds checked below are written for a work area as wide as the whole screen.
    if (!monitor || monitor->work.width != 800) return kNoMonitor;
    auto placed = read_main_window_place(*window);
    if (!placed) return kNoPlace;
    fit_main_window(*window, *monitor, *placed, 200, "first show");
    // The outer size is measured, so the frame must be inside too; the sums are 64-bit so that
    // they cannot overflow an int.
    bool inside = turn_until(*app, [&] {
        auto p = read_main_window_place(*window);
        return p && p->x >= 0 && p->y >= 0 && std::int64_t{p->x} + p->outer_width <= 800 &&
               std::int64_t{p->y} + p->outer_height <= 600;
    });
    return inside ? kPassed : kStillOutside;
}

TEST(GtkFit, AWindowPastTheCornerIsBroughtInside) {
    const auto run = testing::run_gtk_child("800x600x24", run_child);
    if (run.skip) GTEST_SKIP() << *run.skip;
    EXPECT_EQ(run.code, kPassed);
}

}  // namespace
}  // namespace halvern::app::window_fit
