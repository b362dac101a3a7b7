// Fitting the main window on a headless shell with a scripted monitor.

#include "app/src/window/window_fit/fit.hpp"

#include <gtest/gtest.h>

#include "app/src/ground/window_state/window_state.hpp"
#include "app/src/owner/commands/tests/command_fixture.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::window_fit {
namespace {

namespace shell = platform::shell;

// A window of `inner` logical pixels with a frame 31 px tall (side borders
// of 8) at (x, y) on a work area at (wx, wy) of `work`, all at scale 1.
shell::WindowGeometry geometry(std::int64_t x, std::int64_t y, std::int64_t inner_w, std::int64_t inner_h,
                               std::int64_t wx, std::int64_t wy, std::int64_t work_w, std::int64_t work_h) {
    // The extra 16 is two side borders, and the extra 39 is the frame plus one bottom border, so
    // side_border gives 8 and frame_height 39 - 8 = 31 for the windows made here.
    shell::WindowGeometry g;
    g.inner_width = inner_w;
    g.inner_height = inner_h;
    g.outer_width = inner_w + 16;
    g.outer_height = inner_h + 31 + 8;
    g.x = x;
    g.y = y;
    g.work_x = wx;
    g.work_y = wy;
    g.work_width = work_w;
    g.work_height = work_h;
    g.monitor_name = "DP-1";
    return g;
}

// One headless app with its main window and a managed MainWindowText. The order of the members
// matters: s has to exist before app is built from it, and logs comes last, so its capture starts
// once the app is there.
class Fit : public ::testing::Test {
protected:
    Fit() : app(commands::testing::headless_app(s, true, true)) {
        main = app.handle().get_window("main");
        // The constructor's body runs after all members are built, so text can be used here
        // although it is declared below app.
        app.handle().manage(text);
    }
    void script(const shell::WindowGeometry& g) { shell::script_headless_geometry(*main, g); }
    [[nodiscard]] shell::HeadlessPlaceCalls calls() const { return shell::headless_place_calls(*main); }
    // Takes monitor and place from the scripted geometry and goes straight to the fit, with no
    // sizing for the text. A failed ASSERT_TRUE leaves only this helper; the calling test runs on.
    void fit(double least, std::string_view when = "first show") {
        auto monitor = main_window_monitor(*main);
        auto placed = read_main_window_place(*main);
        ASSERT_TRUE(monitor && placed);
        fit_main_window(*main, *monitor, *placed, least, when);
    }
    TextSizeReader percent(std::uint32_t p) {
        return [p]() -> base::Result<std::optional<std::uint32_t>> { return p; };
    }

    commands::testing::States s;
    shell::App app;
    shell::Window* main = nullptr;
    std::shared_ptr<desktop::MainWindowText> text = std::make_shared<desktop::MainWindowText>();
    log::ScopedCapture logs;
};

TEST(TextScaleSizes, TheWorkedExamples) {
    Placed placed{0, 0, 416, 639, 400, 600};  // side border 8, frame height 31
    struct Row {
        double scale;
        std::uint32_t work_w, work_h;
        TextScaleSizes want;
    };
    // At 1.5 the room is 1040 - 31 = 1009, enough for 600 * 1.5 = 900. At 2.25 the room is 728 -
    // 31 = 697, which cuts both heights, wished at 1350 and 1080, while the widths 765 and 900 fit
    // into 1366. In the last row the room of 69 is under both base heights; these stand, so
    // nothing counts as capped.
    for (const Row& row : {
             Row{1.5, 1920, 1040, {510, 720, 600, 900, false}},
             Row{2.25, 1366, 728, {765, 697, 900, 697, true}},
             Row{1.0, 200, 100, {340, 480, 400, 600, false}},  // a tiny work area keeps the base sizes
         }) {
        SCOPED_TRACE(row.scale);
        auto got = text_scale_sizes(row.scale, Monitor{std::nullopt, {0, 0, row.work_w, row.work_h}, 1.0}, placed);
        EXPECT_EQ(got.min_width, row.want.min_width);
        EXPECT_EQ(got.min_height, row.want.min_height);
        EXPECT_EQ(got.width, row.want.width);
        EXPECT_EQ(got.height, row.want.height);
        EXPECT_EQ(got.capped, row.want.capped);
    }
    EXPECT_EQ(frame_height(placed), 31);
    // The outer width of 10 is below the inner 30, which has to give no border rather than a
    // negative one.
    EXPECT_EQ(side_border(Placed{0, 0, 10, 20, 30, 20}), 0);
}

// The visible right edge is at 100 + 416 - 8 = 508 and the bottom at 100 + 639 - 8 = 731, both
// well within 1920 x 1040.
TEST_F(Fit, AWindowInsideIsLeftWhereItIs) {
    script(geometry(100, 100, 400, 600, 0, 0, 1920, 1040));
    fit(480);
    // Leaving the window alone means no move call at all, not a move to the same place.
    EXPECT_TRUE(calls().positions.empty());
    auto line = logs->find("halvern_app_lib::window_fit", "main window inside the work area (first show): left where it is");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("work"), "Rect { x: 0, y: 0, width: 1920, height: 1040 }");
    EXPECT_EQ(line[0].field_text("window"),
              "Placed { x: 100, y: 100, outer_width: 416, outer_height: 639, inner_width: 400, inner_height: 600 }");
    EXPECT_EQ(line[0].field_text("monitor"), "DP-1");
}

TEST_F(Fit, AWindowOutsideIsCentredAndMadeShorterWhenTooTall) {
    // A row holds the scripted window, the least height passed to the fit, the one position
    // expected, and the logical size expected, or none when the height should stay as it is.
    struct Row {
        const char* name;
        shell::WindowGeometry g;
        double least;
        std::pair<std::int64_t, std::int64_t> at;
        std::optional<std::pair<double, double>> size;
    };
    // The first row centres to (1920 - 416) / 2 = 752 and 40 + (1040 - 631) / 2 = 244. In the
    // second the room is 500 - 31 = 469, the least height of 720 wins, and the negative offset is
    // held at 0. In the third the room of 697 becomes the height and fills the work area. In the
    // last, centring would give x = 10 - 825, so the left limit 10 - 8 = 2 applies.
    for (const Row& row : {
             // above the work area but otherwise fitting: centred on both axes
             Row{"above", geometry(100, -20, 400, 600, 0, 40, 1920, 1040), 480, {752, 244}, std::nullopt},
             // taller than the room, the least height not fitting either: the least height, at the top
             Row{"too tall", geometry(0, 0, 400, 900, 0, 0, 1366, 500), 720, {475, 0}, std::pair{400.0, 720.0}},
             // taller than the room: as tall as the room
             Row{"shortened", geometry(0, 0, 400, 900, 0, 0, 1366, 728), 480, {475, 0}, std::pair{400.0, 697.0}},
             // wider than the work area: its visible left edge on the work area's
             Row{"wide", geometry(0, 0, 3000, 600, 10, 0, 1366, 728), 480, {2, 48}, std::nullopt},
         }) {
        SCOPED_TRACE(row.name);
        // A fresh app for each row keeps the recorded calls apart. The fixture's log capture spans
        // all rows and is counted after the loop.
        commands::testing::States states;
        auto a = commands::testing::headless_app(states, true, true);
        auto* w = a.handle().get_window("main");
        shell::script_headless_geometry(*w, row.g);
        auto monitor = main_window_monitor(*w);
        auto placed = read_main_window_place(*w);
        ASSERT_TRUE(monitor && placed);
        fit_main_window(*w, *monitor, *placed, row.least, "first show");
        auto done = shell::headless_place_calls(*w);
        ASSERT_EQ(done.positions.size(), 1u);
        EXPECT_EQ(done.positions[0], row.at);
        if (row.size) {
            ASSERT_EQ(done.sizes.size(), 1u);
            EXPECT_EQ(done.sizes[0], *row.size);
        } else {
            // The fit changes heights only, so even the window wider than the work area gets no
            // size call.
            EXPECT_TRUE(done.sizes.empty());
        }
    }
    // Two rows are shortened and two are only moved. One message begins with the other, so these
    // counts hold only if count compares the whole text.
    EXPECT_EQ(logs->count("main window did not fit the work area (first show): centred, made shorter"), 2u);
    EXPECT_EQ(logs->count("main window did not fit the work area (first show): centred"), 2u);
}

TEST_F(Fit, RefusedWindowCallsAreWarnedAndTheRestGoesOn) {
    // The room of 697 is less than the height of 900, so the fit needs both a size call and a
    // move, and both are refused here.
    script(geometry(0, 0, 400, 900, 0, 0, 1366, 728));
    shell::HeadlessPlaceScript refusing;
    refusing.set_size = "busy";
    refusing.set_position = "denied";
    shell::script_headless_place(*main, refusing);
    fit(480);
    EXPECT_EQ(logs->containing("main window not made shorter to fit the screen: busy").size(), 1u);
    EXPECT_EQ(logs->containing("main window not moved to fit the screen: denied").size(), 1u);
    // A refused move is recorded as well, which shows that it was tried after the refused resize.
    EXPECT_EQ(calls().positions.size(), 1u);
}

TEST_F(Fit, AtStartTheWindowIsSizedForTheTextSize) {
    script(geometry(0, 0, 400, 600, 0, 0, 1920, 1040));
    fit_main_window_at_start(app.handle(), percent(150));
    // The one call is the sizing itself; the fit that follows has nothing to shorten.
    ASSERT_EQ(calls().sizes.size(), 1u);
    EXPECT_EQ(calls().sizes[0], (std::pair{600.0, 900.0}));
    // The base sizes times 1.5: 340 gives 510 and 480 gives 720.
    EXPECT_EQ(shell::headless_min_size(*main), (std::pair{510, 720}));
    EXPECT_EQ(text->sized_for, 1.5);
    auto sized = logs->containing("main window sized for Windows' text size");
    ASSERT_EQ(sized.size(), 1u);
    EXPECT_EQ(sized[0].field_text("capped"), "false");
    // 600 x 900 at (0, 0) fits: left there.
    EXPECT_EQ(logs->count("main window inside the work area (first show): left where it is"), 1u);
}

TEST_F(Fit, AtStartTextSizesThatCountAsHundredOrAreHeld) {
    struct Row {
        const char* name;
        TextSizeReader read;
        double sized_for;
        std::optional<std::pair<double, double>> size;
    };
    // A text size of 300 % is held at 2.25: the width becomes 900, and the height, wished at 1350,
    // is cut to 1040 - 31 = 1009. A failed and an absent reading both end at 1.0 and leave the
    // size alone.
    const Row rows[] = {
        {"100.4 %", percent(100), 1.0, std::nullopt},
        {"300 %", percent(300), 2.25, std::pair{900.0, 1009.0}},
        {"unread", [] { return base::Result<std::optional<std::uint32_t>>(base::fail("no schema")); }, 1.0,
         std::nullopt},
        {"absent", [] { return base::Result<std::optional<std::uint32_t>>(std::nullopt); }, 1.0, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        commands::testing::States states;
        auto a = commands::testing::headless_app(states, true, true);
        auto t = std::make_shared<desktop::MainWindowText>();
        a.handle().manage(t);
        auto* w = a.handle().get_window("main");
        shell::script_headless_geometry(*w, geometry(0, 0, 400, 600, 0, 0, 1920, 1040));
        fit_main_window_at_start(a.handle(), row.read);
        EXPECT_EQ(t->sized_for, row.sized_for);
        // At 300 % the sized window is exactly as tall as the room, so the fit adds no second size
        // call.
        auto sizes = shell::headless_place_calls(*w).sizes;
        if (row.size) {
            ASSERT_EQ(sizes.size(), 1u);
            EXPECT_EQ(sizes[0], *row.size);
        } else {
            EXPECT_TRUE(sizes.empty());
        }
    }
    // Among the rows only the failed reading writes this line; the absent one passes without it.
    EXPECT_EQ(logs->count("main window: Windows' text size not read (no schema); sized at 100 %"), 1u);
}

TEST_F(Fit, WithoutACurrentMonitorThePrimaryOneCounts) {
    script(geometry(5000, 0, 400, 600, 0, 0, 1920, 1040));
    shell::HeadlessPlaceScript place;
    place.on_no_monitor = true;
    shell::script_headless_place(*main, place);
    // At x 5000 the window lies to the right of the primary monitor's work area, so it is centred
    // there: (1920 - 416) / 2 = 752 and (1040 - 631) / 2 = 204.
    fit_main_window_at_start(app.handle(), percent(100));
    ASSERT_EQ(calls().positions.size(), 1u);
    EXPECT_EQ(calls().positions[0], (std::pair<std::int64_t, std::int64_t>{752, 204}));
    // on_no_monitor is still set, so now neither query finds a monitor. The search and its caller
    // each log a line of their own.
    place.no_primary = true;
    shell::script_headless_place(*main, place);
    fit_main_window_at_start(app.handle(), percent(100));
    EXPECT_EQ(logs->count("main window: no monitor known"), 1u);
    EXPECT_EQ(logs->count("main window not fitted to the screen: no monitor"), 1u);
    // Clears both monitor flags, so that the next run gets as far as reading the place, where the
    // scripted position error stops it.
    place = {};
    place.position = "gone";
    shell::script_headless_place(*main, place);
    fit_main_window_at_start(app.handle(), percent(100));
    auto unknown = logs->find("halvern_app_lib::window_fit", "main window: its place unknown");
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].field_text("position"), "gone");
    // The outer size was read without an error, which the line shows as "none".
    EXPECT_EQ(unknown[0].field_text("outer"), "none");
}

TEST_F(Fit, AGrownTextSizeKeepsTheWindowInsideTheWorkArea) {
    commands::Dispatcher d;
    // The reader captures this by reference, so assigning to it later changes the desktop's text
    // size without registering the command again.
    std::uint32_t size = 125;
    register_ratio_command(d, [&]() -> base::Result<std::optional<std::uint32_t>> { return size; });
    // The page's ratio is 1.25 in both reports; only the desktop's text size differs between them.
    auto report = [&] {
        auto answers = std::make_shared<commands::testing::Answers>();
        auto call = commands::testing::make_call("main_window_ratio", R"({"ratio":1.25})", answers, "main");
        ASSERT_TRUE(d.dispatch_command(app.handle(), call));
    };
    // The visible bottom is at 700 + 639 - 8 = 1331, past the work area's 1040. Nothing has fitted
    // the window yet, so the first move can only come from the report.
    script(geometry(0, 700, 400, 600, 0, 0, 1920, 1040));  // its bottom below the work area
    report();
    ASSERT_EQ(calls().positions.size(), 1u);
    EXPECT_EQ(logs->count("main window did not fit the work area (after the text size went up): centred"), 1u);
    // Down again: the least size follows, the window is not moved.
    size = 100;
    // From 1.25 down to 1.0 is a change but not growth, so fit_main_window is not reached and the
    // number of moves stays at one.
    report();
    EXPECT_EQ(calls().positions.size(), 1u);
}

// Covers a value, no value and an error; the error's own text has to follow the "unread: " prefix.
TEST(WindowsTextSizeLabel, ItsThreeForms) {
    EXPECT_EQ(windows_text_size_label(std::optional<std::uint32_t>(125)), "125%");
    EXPECT_EQ(windows_text_size_label(std::optional<std::uint32_t>()), "100%");
    EXPECT_EQ(windows_text_size_label(base::fail("no schema")), "unread: no schema");
}

}  // namespace
}  // namespace halvern::app::window_fit
