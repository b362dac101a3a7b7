// The request window's placement, show and raise on a headless shell: the
// corner by the taskbar's side, the sizes at a scale and Windows' text
// size, the size read back at most twice, the title set again before a
// show, one raise waiting at most, a hidden window left hidden, and the
// page's height reports and the set-up at start.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/src/ground/toast/toast.hpp"
#include "app/src/owner/pair_prompt/pass.hpp"
#include "app/src/owner/pair_prompt/prompt.hpp"
#include "app/src/owner/pair_prompt/sizing.hpp"
#include "app/src/owner/pair_prompt/window.hpp"
#include "base/log/capture_sink.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "base/testing/eventually.hpp"

namespace halvern::app::pair_prompt {
namespace {

// A script with only the named fields set.
template <class T, class F>
T scripted(F set) {
    T t;
    set(t);
    return t;
}

namespace reg = platform::registry;
namespace shell = platform::shell;
using shell::MonitorInfo;
using shell::PixelRect;


// Here x, y, w and h give the work area, while bounds is the whole screen. The gap between the two
// is where the taskbar sits, so a row moves the taskbar by shrinking one side of the work area
// inside the fixed bounds.
MonitorInfo monitor(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, double scale = 1.0,
                    PixelRect bounds = {0, 0, 1920, 1080}) {
    return MonitorInfo{"DP-1", x, y, w, h, scale, bounds};
}

// The five rows cover the outcomes of placement_for's side test, and the cases after them cover
// scaling, a window too large for its work area, and numbers past 32 bits. No shell is needed, as
// the function works on plain numbers.
TEST(Placement, TheCornerFollowsTheTaskbarsSide) {
    struct Row {
        const char* side;
        MonitorInfo m;
        std::int64_t x, y;
    };
    // The expected positions are left as sums of edge, window size and inset. At the bottom row
    // that is x = 1920 - 380 - 12 = 1528 and y = 1040 - 196 - 12 = 832; the top row measures down
    // from the work area's upper edge instead, 40 + 12 = 52.
    for (const auto& r : std::vector<Row>{
             {"bottom", monitor(0, 0, 1920, 1040), 1920 - 380 - 12, 1040 - 196 - 12},
             {"top", monitor(0, 40, 1920, 1040), 1920 - 380 - 12, 40 + 12},
             {"left", monitor(60, 0, 1860, 1080), 60 + 12, 1080 - 196 - 12},
             {"right", monitor(0, 0, 1860, 1080), 1860 - 380 - 12, 1080 - 196 - 12},
             {"none", monitor(0, 0, 1920, 1080), 1920 - 380 - 12, 1080 - 196 - 12},
         }) {
        auto p = placement_for(r.m, 196, 1.0);
        EXPECT_EQ(p.taskbar, r.side);
        EXPECT_EQ(p.x, r.x) << r.side;
        EXPECT_EQ(p.y, r.y) << r.side;
        EXPECT_EQ(p.width_px, 380u);
        EXPECT_EQ(p.height_px, 196u);
    }
    // A scale of 1.5 and the text held to 2.25: 570 × 662, 18 px from the edges.
    auto big = placement_for(monitor(0, 0, 2880, 1560, 1.5, {0, 0, 2880, 1620}), 196, 2.25);
    // The text scale enlarges the height alone: the width is 380 × 1.5 = 570, while the height is
    // 196 × 2.25 × 1.5 = 661.5, which rounds up to 662.
    EXPECT_EQ(big.width_px, 570u);
    EXPECT_EQ(big.height_px, 662u);
    EXPECT_EQ(big.inset_px, 18u);
    EXPECT_EQ(big.x, 2880 - 570 - 18);
    EXPECT_EQ(big.y, 1560 - 662 - 18);
    // Larger than the work area: its top-left corner at the work area's.
    auto huge = placement_for(monitor(100, 50, 300, 200, 1.0, {100, 50, 300, 260}), 432, 2.25);
    // Without the lower limit x would be 100 + 300 - 380 - 12 = 8 and y would be 50 + 200 - 972 -
    // 12 = -734, both outside the work area.
    EXPECT_EQ(huge.x, 100);
    EXPECT_EQ(huge.y, 50);
    // Sizes saturate, positions are capped.
    auto wild = placement_for(monitor(std::numeric_limits<std::int32_t>::max(), 0, 100000, 1000, 1e12,
                                      {std::numeric_limits<std::int32_t>::max(), 0, 100000, 1000}),
                              432, 2.25);
    // 432 × 2.25 × 1e12 does not fit 32 bits, so the height stops at the largest value instead of
    // wrapping to a small one.
    EXPECT_EQ(wild.height_px, std::numeric_limits<std::uint32_t>::max());
    // Taking the saturated width from the right edge gives a position left of the work area, which
    // is raised to the area's own x. That x is already the largest signed 32-bit value, so the cap
    // leaves it there.
    EXPECT_EQ(wild.x, std::numeric_limits<std::int32_t>::max());
}

// Absence and failure must stay apart: an absent key or value is an empty optional, while a value
// of the wrong type or a refused open is an error whose prefix says which step failed.
TEST(TextScaleFactor, AsTheRegistryHoldsIt) {
    reg::SimHive store;
    // The star opens the outer expected, so the comparison is with the optional inside it. Here
    // the key itself does not exist.
    EXPECT_EQ(*read_text_scale_factor(store), std::nullopt);
    store.put(kAccessibilityKey, "Other", reg::dword_value(1));
    // The key exists now but lacks this one value, which takes a different path through the reader
    // and must give the same empty result.
    EXPECT_EQ(*read_text_scale_factor(store), std::nullopt);
    store.put(kAccessibilityKey, "TextScaleFactor", reg::dword_value(300));
    // The reader hands back the raw percentage. Limiting 300 % to the largest scale is left to the
    // placing code, so this must not come back as 225.
    EXPECT_EQ(*read_text_scale_factor(store), 300u);
    store.put(kAccessibilityKey, "TextScaleFactor",
              reg::dword_big_endian_value(125));
    EXPECT_EQ(*read_text_scale_factor(store), 125u);
    store.put(kAccessibilityKey, "TextScaleFactor",
              reg::text_value("150", reg::kRegSz));
    // Text is refused even when it spells a number: "150" is not parsed.
    EXPECT_EQ(read_text_scale_factor(store).error(), "TextScaleFactor: " + reg::system_error(reg::kBadFileType).text);
    // The failure is scripted for the open of the key and is not a "not found", so it must surface
    // as an error and not as an unset text size.
    store.fail_next["open " + std::string(kAccessibilityKey)] = reg::system_error(reg::kAccessDenied);
    EXPECT_EQ(read_text_scale_factor(store).error(),
              "Accessibility key: " + reg::system_error(reg::kAccessDenied).text);
}

// A headless application with both windows, hidden at first, and a simulated registry that starts
// empty. Each test builds its own, so window scripts and recorded calls do not carry over, unlike
// the process-wide raise marks.
struct Shell {
    Shell() {
        ::setenv("HALVERN_SHELL", "headless", 1);
        shell::Builder builder;
        shell::Context context;
        // The second window is the one under test. The first is there so that a test can see that
        // showing the request leaves it alone.
        for (const char* label : {"main", "pair-request"}) {
            shell::WindowConfig w;
            w.label = label;
            w.visible = false;
            context.windows.push_back(w);
        }
        auto built = builder.build(std::move(context));
        // A constructor cannot return the error, so a failed build is thrown and fails the test
        // before any window is used.
        if (!built) throw std::runtime_error(built.error().display());
        app.emplace(std::move(*built));
        app->open_for_tests();
        geometry(1.5, {0, 0, 2880, 1620});
    }
    shell::AppHandle& handle() { return app->handle(); }
    shell::Window& window() { return *handle().get_window(std::string(kPairWindow)); }
    // Only the scale and the bounds vary; the work area stays 2880 × 1560 from the origin. With
    // bounds 1620 high, 60 pixels remain below it, which placement reads as a taskbar at the
    // bottom.
    void geometry(double scale, PixelRect bounds) {
        shell::WindowGeometry g;
        g.scale = scale;
        g.monitor_scale = scale;
        g.work_x = 0;
        g.work_y = 0;
        g.work_width = 2880;
        g.work_height = 1560;
        g.monitor_name = "eDP-1";
        g.monitor_bounds = bounds;
        shell::script_headless_geometry(window(), g);
    }
    // Leaving page empty makes the placing code ask the registry for the text scale; giving a
    // value bypasses the registry. The order counts as fitted, so a test of the unfitted warning
    // has to clear that field itself.
    PlaceOrder order(std::uint32_t height, std::optional<double> page = std::nullopt) {
        return PlaceOrder{"r1", height, true, page, i18n::Locale::En, true};
    }
    // Optional because the application exists only once the constructor body has built it.
    std::optional<shell::App> app;
    reg::SimHive store;
};

// 300 in the registry is a scale of 3.0, held to 2.25. With the monitor at 1.5 that gives the same
// 570 × 662 as the pure placement test, now carried through to the window calls and the log line.
TEST(PlacePairWindow, AtWindowsTextSizeWithItsSizeReadBack) {
    log::ScopedCapture logs;
    Shell s;
    s.store.put(kAccessibilityKey, "TextScaleFactor", reg::dword_value(300));
    auto placed = place_pair_window(s.handle(), s.order(196), s.store);
    // Two layers are checked: the optional is empty when there is no such window, and the expected
    // inside it holds an error when placing failed.
    ASSERT_TRUE(placed && *placed);
    EXPECT_EQ((**placed).width_px, 570u);
    EXPECT_EQ((**placed).height_px, 662u);
    auto calls = shell::headless_place_calls(s.window());
    ASSERT_EQ(calls.positions.size(), 1u);
    EXPECT_EQ(calls.positions[0], (std::pair<std::int64_t, std::int64_t>{2880 - 570 - 18, 1560 - 662 - 18}));
    // The size goes in logical pixels and reads back as asked: one setting.
    ASSERT_EQ(calls.sizes.size(), 1u);
    // 570 physical pixels divided by the scale of 1.5 are 380 logical ones. Passing 570 here would
    // have the scale applied twice.
    EXPECT_DOUBLE_EQ(calls.sizes[0].first, 380);
    auto line = logs->find(kPromptTarget, "request window placed near the tray");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("text_scale_from"), "windows");
    EXPECT_EQ(line[0].field_text("text_scale"), "2.25");
    EXPECT_EQ(line[0].field_text("taskbar"), "bottom");
    EXPECT_EQ(line[0].field_text("read_back"), "570x662");
    EXPECT_EQ(line[0].field_text("monitor"), "eDP-1");
}

// The asked size is 570 × 294, from 196 × 1.0 × 1.5. The scripted reads differ from it, which
// drives the loop in place_pair_window through its second round and then to its end.
TEST(PlacePairWindow, ASizeReadBackOffIsSetOnceMoreThenLeft) {
    log::ScopedCapture logs;
    Shell s;
    // Off once: set again, at debug.
    shell::script_headless_place(s.window(), scripted<shell::HeadlessPlaceScript>([](auto& x) { x.inner_reads = {{500, 500}}; }));
    ASSERT_TRUE(place_pair_window(s.handle(), s.order(196, 1.0), s.store));
    // One scripted read is off and the next agrees, so the size is set twice and no warning is
    // due.
    EXPECT_EQ(shell::headless_place_calls(s.window()).sizes.size(), 2u);
    EXPECT_EQ(logs->count("request window: size read back off (a frame measured before Windows recalculated it); set "
                          "again"),
              1u);
    EXPECT_EQ(logs->find(kPromptTarget, "request window placed near the tray")[0].field_text("text_scale_from"), "page");
    // Off twice: left as it is, at warn.
    shell::script_headless_place(s.window(), scripted<shell::HeadlessPlaceScript>([](auto& x) { x.inner_reads = {{500, 500}, {501, 502}}; }));
    ASSERT_TRUE(place_pair_window(s.handle(), s.order(196, 1.0), s.store));
    // The recorded calls add up over both placements: two from the first and two from this one. A
    // third attempt would make it five.
    EXPECT_EQ(shell::headless_place_calls(s.window()).sizes.size(), 4u);
    auto warned = logs->find(log::Level::Warn,
                             "request window: size still off after setting it again; left as Windows made it");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("asked"), "570x294");
    EXPECT_EQ(warned[0].field_text("got"), "501x502");
    // Placing still counts as done although the size is off, and the line carries the size last
    // read, not the one asked for.
    EXPECT_EQ(logs->find(kPromptTarget, "request window placed near the tray").back().field_text("read_back"), "501x502");
}

// Each failure has its own text, and the position and the size are tried independently, so one
// refusal does not keep the other call from being made.
TEST(PlacePairWindow, FailuresGiveTheirTexts) {
    log::ScopedCapture logs;
    Shell s;
    // A text size that cannot be read must not stop placement. It falls back to 100 %, which is
    // why the height below is 294 and not 662.
    s.store.put(kAccessibilityKey, "TextScaleFactor",
                reg::text_value("300", reg::kRegSz));
    shell::script_headless_place(s.window(), scripted<shell::HeadlessPlaceScript>([](auto& x) { x.set_position = "moved away"; }));
    auto placed = place_pair_window(s.handle(), s.order(196), s.store);
    // Only the presence of the window is asserted here; the result inside is expected to be an
    // error.
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->error(), "set_position: moved away (sized all the same: 1 tries, read back 570x294)");
    EXPECT_EQ(logs->containing("request window: Windows' text size not read (TextScaleFactor: ").size(), 1u);
    EXPECT_EQ(logs->containing("); placed at 100 %").size(), 1u);
    shell::script_headless_place(s.window(), scripted<shell::HeadlessPlaceScript>([](auto& x) { x.set_size = "no"; x.set_position = "moved away"; }));
    // With both calls refused the position's text comes first, and the note about the size having
    // been set is dropped.
    EXPECT_EQ(place_pair_window(s.handle(), s.order(196), s.store)->error(), "set_position: moved away; set_size: no");
    shell::script_headless_place(s.window(), scripted<shell::HeadlessPlaceScript>([](auto& x) { x.set_size = "no"; }));
    EXPECT_EQ(place_pair_window(s.handle(), s.order(196), s.store)->error(), "set_size: no");
    shell::script_headless_place(s.window(), scripted<shell::HeadlessPlaceScript>([](auto& x) { x.primary = "gone"; }));
    EXPECT_EQ(place_pair_window(s.handle(), s.order(196), s.store)->error(), "primary monitor: gone");
    // Neither query fails here; both simply find no monitor. That gives a text of its own, apart
    // from a query that returns an error.
    shell::script_headless_place(s.window(), scripted<shell::HeadlessPlaceScript>([](auto& x) { x.on_no_monitor = true; x.no_primary = true; }));
    EXPECT_EQ(place_pair_window(s.handle(), s.order(196), s.store)->error(), "no primary monitor and no current one");
    EXPECT_EQ(logs->find(log::Level::Warn, "request window not placed: no primary monitor and no current one").size(), 1u);
}

// The steps build on one another: the raise marks, the recorded raises and the log counts carry on
// from one block to the next, so moving a block changes the numbers expected after it.
TEST(ShowPairWindow, TitledAgainShownAndRaisedOnceAtATime) {
    log::ScopedCapture logs;
    Shell s;
    RaiseMarks& marks = process_raise_marks();
    // The marks live as long as the process, so an earlier test may have left an outcome in them.
    // 0 matches none of the outcomes, which run from 1 to 5, so the first raise here is sure to be
    // logged.
    marks.last_logged = 0;
    // Stands in for a title lost since start-up, so that the show has something to restore.
    ASSERT_TRUE(s.window().set_title("pair-request"));
    auto placed = *place_pair_window(s.handle(), s.order(196, 1.0), s.store);
    ASSERT_TRUE(show_pair_window(s.handle(), s.order(196, 1.0), *placed));
    EXPECT_TRUE(*s.window().is_visible());
    EXPECT_FALSE(*s.handle().get_window("main")->is_visible());
    EXPECT_EQ(s.window().title(), "Access request");
    auto titled = logs->find(kPromptTarget, "request window titled as it is shown: it had not kept the title set at startup");
    ASSERT_EQ(titled.size(), 1u);
    EXPECT_EQ(titled[0].field_text("was"), "pair-request");
    EXPECT_EQ(logs->count("request window: shown at the size it was placed at"), 1u);
    // A burst of raises while the main thread is busy: one waits, the rest are traced.
    for (int i = 0; i < 3; ++i) raise_pair_window(s.handle(), "r1");
    // The show had posted a raise of its own and the main thread has not turned since, so all
    // three of these find one waiting. Four requests thus end in the single raise counted after
    // the turn.
    EXPECT_EQ(logs->count("request window: a raise to the top waits already"), 3u);
    s.app->turn_for_tests();
    EXPECT_EQ(shell::headless_place_calls(s.window()).raises, 1u);
    EXPECT_EQ(logs->count("request window put at the top of the always-on-top windows (SetWindowPos HWND_TOPMOST: ok; "
                          "again every tick while it is up)"),
              1u);
    // The same outcome again is not logged again.
    raise_pair_window(s.handle(), "r1");
    s.app->turn_for_tests();
    // The raise itself is carried out again; only its log line is held back.
    EXPECT_EQ(shell::headless_place_calls(s.window()).raises, 2u);
    EXPECT_EQ(logs->containing("request window put at the top").size(), 1u);
    // A failure, then a success: each once.
    shell::script_headless_place(s.window(), scripted<shell::HeadlessPlaceScript>([](auto& x) { x.raise = "BadWindow"; }));
    // Called directly, without posting, so the outcome is there at once and no turn of the main
    // thread is needed.
    keep_pair_window_on_top(s.handle(), "r1");
    keep_pair_window_on_top(s.handle(), "r1");
    EXPECT_EQ(logs->count("request window not put at the top of the always-on-top windows (SetWindowPos "
                          "HWND_TOPMOST): BadWindow"),
              1u);
    shell::script_headless_place(s.window(), {});
    keep_pair_window_on_top(s.handle(), "r1");
    // The failure in between changed the last logged outcome, so success counts as news again and
    // brings the total to two.
    EXPECT_EQ(logs->containing("request window put at the top").size(), 2u);
    // A raise posted before the window was hidden leaves it hidden.
    raise_pair_window(s.handle(), "r1");
    // The order matters: the raise is already queued when the window is hidden, and the turn after
    // it runs that raise against a hidden window.
    hide_pair_window(s.handle(), "r1", "resolved");
    s.app->turn_for_tests();
    EXPECT_FALSE(*s.window().is_visible());
    EXPECT_EQ(logs->count("request window hidden since its raise was posted: it stays hidden"), 1u);
    // Shown before the page reported, the show warns.
    auto unfitted = s.order(196, 1.0);
    unfitted.fitted = false;
    // With no placement passed, the comparison of the shown size with the placed one is skipped.
    // The missing report does not stop the show; it only turns its log line into a warning.
    ASSERT_TRUE(show_pair_window(s.handle(), unfitted, std::nullopt));
    EXPECT_EQ(logs->find(log::Level::Warn, "request window shown before its page reported a height")[0].field_text(
                  "wait_ms"),
              "1500");
    // Runs the raise posted by the show above. Left queued, it would keep the process-wide waiting
    // mark set, and later raises would be dropped as duplicates.
    s.app->turn_for_tests();
    // A refused show.
    shell::script_headless_place(s.window(), scripted<shell::HeadlessPlaceScript>([](auto& x) { x.show = "not mapped"; }));
    EXPECT_FALSE(show_pair_window(s.handle(), s.order(196, 1.0), std::nullopt));
    EXPECT_EQ(logs->count("pairing prompt window not shown: not mapped"), 1u);
}

TEST(HeightReport, HeightsStepsAndTheTextScale) {
    struct Row {
        double height;
        std::optional<std::uint32_t> stored;
    };
    // A height must be finite and above zero to count. It is then rounded up, so 96.1 gives 97,
    // and held between 96 and 432: 1e-300 becomes 96 and 1000 becomes 432.
    for (const Row& r : {Row{0, std::nullopt}, Row{-5, std::nullopt}, Row{std::nan(""), std::nullopt},
                         Row{std::numeric_limits<double>::infinity(), std::nullopt}, Row{95.2, 96}, Row{96.1, 97},
                         Row{431.5, 432}, Row{1000, 432}, Row{1e300, 432}, Row{1e-300, 96}}) {
        EXPECT_EQ(report_height(r.height), r.stored) << r.height;
    }
    // The page's pixel ratio contains the display scale, so dividing leaves the text scale: 1.5 /
    // 1.25 = 1.2. Results are held between 1.0 and 2.25, and an absent or negative ratio or a
    // display scale of 0 gives none.
    EXPECT_EQ(page_text_scale_of(1.5, 1.25), 1.2);
    EXPECT_EQ(page_text_scale_of(1.0, 1.5), 1.0);
    EXPECT_EQ(page_text_scale_of(3.0, 1.0), 2.25);
    EXPECT_EQ(page_text_scale_of(1.875, 1.5), 1.25);
    EXPECT_EQ(page_text_scale_of(std::nullopt, 1.0), std::nullopt);
    EXPECT_EQ(page_text_scale_of(1.5, 0), std::nullopt);
    EXPECT_EQ(page_text_scale_of(-1, 1.0), std::nullopt);
}

// Follows one request through several reports. Each builds on what the last one stored, above all
// the text scale, which goes from 1.2 to 2.0 and must then survive a report that cannot work one
// out.
TEST(HeightReport, StoredWokenAndLogged) {
    log::ScopedCapture logs;
    Shell s;
    // Replaces the fixture's 1.5 so that the ratio of 1.5 reported below yields 1.5 / 1.25 = 1.2.
    s.geometry(1.25, {0, 0, 2880, 1620});
    auto [tx, rx] = base::rt::unbounded_channel<std::string_view>();
    PairPrompt prompt(std::move(tx));
    {
        std::lock_guard lock(prompt.mutex);
        prompt.current = CurrentRequest{"r1", {}};
    }
    on_pair_height_report(&s.window(), prompt, "r1", 180.5, std::nullopt, 1.5, s.store);
    // A stored report wakes the receiver with this word. The height, 180.5 rounded up to 181, is
    // read from the shared state and not from the message.
    EXPECT_EQ(rx.try_recv(), std::string_view("fit"));
    {
        std::lock_guard lock(prompt.mutex);
        ASSERT_TRUE(prompt.height_report);
        EXPECT_EQ(prompt.height_report->height, 181u);
        // A report that names no step counts as one for the consent step.
        EXPECT_EQ(prompt.height_report->step, PromptStep::consent);
        EXPECT_EQ(prompt.page_text_scale, 1.2);
    }
    auto line = logs->find(kPromptTarget, "request window: the page reports its height");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("windows_text_size"), "100%");
    EXPECT_EQ(line[0].field_text("routed_here"), "true");
    EXPECT_EQ(line[0].field_text("display_scale"), "1.25");
    // Windows' text size at 100 % against the page's 1.2: a warning, nothing else.
    EXPECT_EQ(logs->find(log::Level::Warn, "request window: the page's text scale is not Windows' text size; placed at "
                                           "the page's, which is what it is drawn at")
                  .size(),
              1u);
    // No ratio keeps the earlier scale; a role report is not what the window shows.
    on_pair_height_report(&s.window(), prompt, "r1", 150, std::string("role"), std::nullopt, s.store);
    {
        std::lock_guard lock(prompt.mutex);
        EXPECT_EQ(prompt.page_text_scale, 1.2);
        EXPECT_EQ(prompt.height_report->step, PromptStep::role);
    }
    EXPECT_EQ(logs->find(kPromptTarget, "request window: the page reports its height").back().field_text("routed_here"),
              "false");
    // An unread text size shows as such and warns of nothing.
    s.store.put(kAccessibilityKey, "TextScaleFactor",
                reg::text_value("120", reg::kRegSz));
    logs->clear();
    // 2.5 / 1.25 stores a text scale of 2.0, the value the last check of this test relies on.
    on_pair_height_report(&s.window(), prompt, "r1", 150, std::string("consent"), 2.5, s.store);
    EXPECT_TRUE(logs->find(kPromptTarget, "request window: the page reports its height")[0]
                    .field_text("windows_text_size")
                    .starts_with("unread: TextScaleFactor: "));
    EXPECT_EQ(logs->find(log::Level::Warn, "request window: the page's text scale is not Windows' text size; placed at "
                                           "the page's, which is what it is drawn at")
                  .size(),
              0u);
    // Not a height, or a step this build does not know: dropped, nobody woken.
    while (rx.try_recv()) {
    }
    on_pair_height_report(&s.window(), prompt, "r1", 0, std::nullopt, 1.0, s.store);
    // Step names are matched by case: "role" was accepted above, "Role" is not.
    on_pair_height_report(&s.window(), prompt, "r1", 200, std::string("Role"), 1.0, s.store);
    EXPECT_FALSE(rx.try_recv());
    EXPECT_EQ(logs->count("request window: height report ignored (not a height)"), 1u);
    EXPECT_EQ(logs->count("request window: height report for a step this build does not know; ignored"), 1u);
    // A display scale that cannot be read keeps the scale and stores the height.
    on_pair_height_report(nullptr, prompt, "r1", 300, std::nullopt, 3.0, s.store);
    EXPECT_EQ(rx.try_recv(), std::string_view("fit"));
    std::lock_guard lock(prompt.mutex);
    EXPECT_EQ(prompt.height_report->height, 300u);
    // Still the 2.0 stored from the ratio of 2.5: without a window there is no display scale to
    // divide 3.0 by, so the earlier value stands while the height is replaced.
    EXPECT_EQ(prompt.page_text_scale, 2.0);
}

// The build number is stored as text, in the form setup_pair_window is to read it from
// CurrentBuild.
platform::SimVersionSystem build(std::string number) {
    platform::SimVersionSystem v;
    platform::RegistryValue value;
    value.type = platform::RegistryValue::Type::String;
    value.text = std::move(number);
    v.values.emplace_back("CurrentBuild", value);
    return v;
}

// Build 22000 counts as Windows 11 and keeps the shadow, 19045 as Windows 10 and loses it. An
// unreadable build must be reported with its cause.
TEST(SetupPairWindow, TitledAndTheFrameShadowByBuild) {
    log::ScopedCapture logs;
    Shell s;
    auto eleven = build("22000");
    setup_pair_window(s.handle(), i18n::Locale::Ru, eleven);
    EXPECT_EQ(s.window().title(), "Запрос на доступ");
    EXPECT_EQ(logs->count("request window: Windows 11, frame shadow kept"), 1u);
    // Keeping the shadow means making no call at all, so the list of recorded calls stays empty,
    // where the Windows 10 case adds a single false.
    EXPECT_TRUE(shell::headless_place_calls(s.window()).shadows.empty());
    auto ten = build("19045");
    setup_pair_window(s.handle(), i18n::Locale::En, ten);
    EXPECT_EQ(shell::headless_place_calls(s.window()).shadows, std::vector<bool>{false});
    EXPECT_EQ(logs->count("request window: Windows 10, no frame shadow"), 1u);
    platform::SimVersionSystem unknown;
    unknown.key_error = "no such key";
    setup_pair_window(s.handle(), i18n::Locale::En, unknown);
    EXPECT_EQ(logs->containing("request window: Windows build unknown (CurrentVersion key: no such key)").size(), 1u);
}

// The fallback toast is the request's only sign when its window could not
// show: a notification service that stalls with eight toasts waiting drops
// ordinary ones, never this one.
TEST(PromptToast, TheRequestsToastIsNeverDroppedForAStalledService) {
    log::ScopedCapture logs;
    Shell s;
    shell::SimNotifier notifier;
    base::rt::BlockingPool pool;
    auto toasts = std::make_shared<toast::Toasts>();
    toasts->pool = &pool;
    toasts->notifier = &notifier;
    toasts->exe_path = [] { return base::Result<std::filesystem::path>(std::filesystem::path("/opt/halvern/halvern")); };
    ASSERT_TRUE(s.handle().manage(toasts));
    // Holding the service keeps the toasts waiting, so the count can be filled to its bound and
    // read without a race.
    notifier.hold();
    for (std::size_t i = 0; i < toast::kMostWaiting; ++i) {
        ASSERT_TRUE(toast::show_toast(s.handle(), "t" + std::to_string(i), std::nullopt));
    }
    // Dropping an ordinary toast is no error to the caller: the call still succeeds, and only the
    // unchanged count shows that it was not queued.
    ASSERT_TRUE(toast::show_toast(s.handle(), "an ordinary one past the bound", std::nullopt));
    EXPECT_EQ(toasts->waiting.load(), toast::kMostWaiting);
    // The function for posting to the main thread refuses everything, which shows that the
    // request's toast gets through without it.
    auto window = shell_prompt_window(s.handle(), [](std::function<void()>) -> base::Result<void> {
        return base::fail("no main thread in this test");
    }, s.store);
    window->toast("Access request", "Anna is requesting access to the computer");
    // One past the bound: the request's toast was let in where the ordinary one before it was not.
    EXPECT_EQ(toasts->waiting.load(), toast::kMostWaiting + 1);
    notifier.release();
    // Delivery goes through the pool, so the test waits for the count to fall to 0 before it reads
    // what was shown.
    ASSERT_TRUE(base::testing::eventually([&] { return toasts->waiting.load() == 0; }));
    auto shown = notifier.shown();
    EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](const auto& n) { return n.summary == "Access request"; }), 1);
    pool.stop();
}

}  // namespace
}  // namespace halvern::app::pair_prompt
