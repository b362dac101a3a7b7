/*
 * Checks the gain model alone, with settings from a simulated system and samples given by hand.
 * The expected gains follow from the formulas, so exact comparison is used except where the
 * decaying average makes the value approximate. Covered are the linear model, the switch to a
 * measured gain and back, the curve learned under acceleration, and the reading of the settings.
 */
#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "input/cursor_sync/gain.hpp"

namespace halvern::input {
namespace {

using namespace std::chrono_literals;

// A new model has no last read time, so one refresh at time zero takes the settings over. The
// simulated system can end with the helper because the model gets it only for the call.
GainModel with_settings(platform::PointerSettingsRead s) {
    platform::SimCursorSystem sys;
    sys.settings = s;
    GainModel g;
    (void)g.refresh_pointer_settings(sys, base::Instant{});
    return g;
}

TEST(GainModel, ModelFromScaleAndSpeed) {
    log::ScopedCapture capture;
    EXPECT_DOUBLE_EQ(with_settings({96, 10, 0, 0, false, "x"}).model_gain(), 1.0);
    // 144 / 96 = 1.5 for the scale, times 3.5 for speed 20.
    EXPECT_DOUBLE_EQ(with_settings({144, 20, 0, 0, false, "x"}).model_gain(), 5.25);
    EXPECT_DOUBLE_EQ(with_settings({96, 1, 0, 0, false, "x"}).model_gain(), 1.0 / 32);
    auto zero = with_settings({0, 0, 0, 0, false, "x"});
    // Dpi 0 becomes 96 and speed 0 becomes 1, while the log line keeps the values as read.
    EXPECT_DOUBLE_EQ(zero.model_gain(), 1.0 / 32);
    auto line = capture->find(log::Level::Debug, "cursor sync: pointer settings out of range; read as 96 dpi, speed 1");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("speed"), "0");
    EXPECT_EQ(line[0].field_text("dpi"), "0");
    EXPECT_EQ(size_class(1.49), 0u);
    EXPECT_EQ(size_class(1.5), 1u);
    EXPECT_EQ(size_class(128.5), 12u);
    // Signs are ignored: 4 + 0.5 × 2.
    EXPECT_DOUBLE_EQ(report_size(-4, 2), 5.0);
}

TEST(GainModel, MeasuredTakesOverPast12PercentAndHandsBackBelow5) {
    log::ScopedCapture capture;
    GainModel g = with_settings({96, 10, 0, 0, false, "x"});
    std::pair<double, double> obs{0, 0};
    // The 30th sample is the first one judged, and 10% is not enough to switch.
    for (int i = 0; i < 30; ++i) g.learn_gain(10, 0, 11, 0, obs);  // 1.10
    EXPECT_FALSE(g.measured());
    for (int i = 0; i < 200; ++i) g.learn_gain(10, 0, 11.3, 0, obs);  // 1.13
    EXPECT_TRUE(g.measured());
    EXPECT_EQ(g.gain_at(5).first, "measured");
    // The gain is stored as soon as the average passes 1.12, and the further drift towards 1.13 is
    // below 5% and does not refresh it. The tolerance of 0.01 covers this.
    EXPECT_NEAR(g.gain_at(5).second, 1.13, 0.01);
    EXPECT_EQ(capture->count("cursor sync: Windows moves the cursor by another amount per count than the model "
                             "(display scale × pointer speed) says; exact moves use what it measures"),
              1u);
    // The average has to fall from 1.13 to below 1.05, which at a factor of 0.97 takes some 43
    // samples; 400 leave ample room.
    for (int i = 0; i < 400; ++i) g.learn_gain(10, 0, 10.2, 0, obs);  // 1.02
    EXPECT_FALSE(g.measured());
    EXPECT_EQ(capture->count("cursor sync: the measured gain agrees with the model again; using the model"), 1u);
    // Implausible samples are skipped.
    GainModel fresh = with_settings({96, 10, 0, 0, false, "x"});
    // The first sample is shorter than one count, the second has a ratio of 0.01, below the lowest
    // accepted 0.02.
    fresh.learn_gain(0.5, 0, 3, 0, obs);
    fresh.learn_gain(10, 0, 0.1, 0, obs);
    for (const auto& c : fresh.classes()) EXPECT_EQ(c.samples, 0u);
}

TEST(GainModel, LearnedCurveWithAcceleration) {
    GainModel one = with_settings({96, 10, 0, 0, true, "x"});
    EXPECT_EQ(one.gain_at(4).first, "seed");
    std::pair<double, double> obs{0, 0};
    one.learn_gain(4, 0, 8, 0, obs);
    EXPECT_EQ(one.gain_at(16).first, "learned");
    // The one point is gain 2 at size 4. Size 16 gives 2 × sqrt(4) = 4, size 100 would give 10 and
    // is capped at 4, and size 0.1 is held at half, 1.
    EXPECT_DOUBLE_EQ(one.gain_at(16).second, 4.0);
    EXPECT_DOUBLE_EQ(one.gain_at(100).second, 4.0);
    EXPECT_DOUBLE_EQ(one.gain_at(0.1).second, 1.0);

    GainModel two = with_settings({96, 10, 0, 0, true, "x"});
    two.learn_gain(2, 0, 2, 0, obs);
    two.learn_gain(10, 0, 20, 0, obs);
    // The points (2, 1) and (10, 2) have slope 0.125: size 6 gives 1.5 between them, size 26 gives
    // 2 + 16 × 0.125 = 4, just at the cap, and size 1 gives 0.875.
    EXPECT_DOUBLE_EQ(two.gain_at(6).second, 1.5);
    EXPECT_DOUBLE_EQ(two.gain_at(26).second, 4.0);
    EXPECT_DOUBLE_EQ(two.gain_at(1).second, 0.875);
}

TEST(GainModel, SettingsReadOnceASecondAndAChangeForgetsTheLearning) {
    log::ScopedCapture capture;
    platform::SimCursorSystem sys;
    sys.settings = platform::PointerSettingsRead{96, 10, 0, 0, true, "x"};
    GainModel g;
    g.mark_due("session start");
    base::Instant t0{};
    // The first read returns false because no settings were known before it.
    EXPECT_FALSE(g.refresh_pointer_settings(sys, t0));
    EXPECT_FALSE(g.refresh_pointer_settings(sys, t0 + 500ms));
    EXPECT_EQ(sys.settings_reads, 1);
    std::pair<double, double> obs{0, 0};
    // Gives the model something to forget; without it the "seed" below would prove nothing.
    g.learn_gain(4, 0, 8, 0, obs);
    sys.settings = platform::PointerSettingsRead{96, 14, 0, 0, true, "x"};
    // Exactly one second is already due, since only less than a second is skipped.
    EXPECT_TRUE(g.refresh_pointer_settings(sys, t0 + 1s));
    EXPECT_EQ(g.gain_at(4).first, "seed");
    auto lines = capture->find(log::Level::Debug, "cursor sync: pointer settings");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].field_text("reason"), "session start");
    EXPECT_EQ(lines[1].field_text("reason"), "changed");
    // Unreadable: said once, the last settings kept; the recovery once.
    sys.settings = base::fail("SPI_GETMOUSE: denied");
    (void)g.refresh_pointer_settings(sys, t0 + 2s);
    (void)g.refresh_pointer_settings(sys, t0 + 3s);
    EXPECT_EQ(capture->count("cursor sync: pointer settings unreadable; keeping the last ones (before any: 96 dpi, no "
                             "acceleration, speed 10)"),
              1u);
    // Speed 14 from the last good read is still in force after two failures.
    EXPECT_EQ(g.settings().speed, 14u);
    sys.settings = platform::PointerSettingsRead{96, 14, 0, 0, true, "x"};
    (void)g.refresh_pointer_settings(sys, t0 + 4s);
    EXPECT_EQ(capture->count("cursor sync: pointer settings readable again"), 1u);
}

}  // namespace
}  // namespace halvern::input
