// The estimator against a simulated bottleneck, end to end through the real
// transport-wide registers (scenario_harness.hpp). Outcomes are asserted
// with tolerances, never as traces.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "base/log/capture_sink.hpp"
#include "media/bwe/tests/scenario_harness.hpp"

namespace pelago::bwe::testing {
namespace {


Scenario run(SenderConfig sender, Bottleneck link, Duration length) {
    Scenario s(sender, std::move(link));
    s.run_until(length);
    return s;
}

Bottleneck link_of(double capacity) {
    Bottleneck link;
    link.capacity = {{Duration::zero(), capacity}};
    return link;
}

double target_at(const Scenario& s, Duration t) {
    for (const Sample& x : s.samples()) {
        if (x.at >= t) return x.target;
    }
    return 0;
}

bool probed(const Scenario& s, ProbeKind kind, Duration from, Duration to) {
    return std::any_of(s.probes().begin(), s.probes().end(), [&](const StartedProbe& p) {
        return p.config.kind == kind && p.at >= from && p.at < to;
    });
}

TEST(Scenario, ProbesOpenTheStart) {
    const double capacity = 2.5 * kMbps;
    const Scenario s = run({.start_bitrate = 300'000}, link_of(capacity), 20s);

    ASSERT_GE(s.probes().size(), 2u);
    EXPECT_EQ(s.probes()[0].config.kind, ProbeKind::Initial);
    EXPECT_DOUBLE_EQ(s.probes()[0].config.target_bitrate, 900'000);
    EXPECT_DOUBLE_EQ(s.probes()[1].config.target_bitrate, 1'800'000);
    const auto reached = s.reached(0.75 * capacity, 0s);
    ASSERT_TRUE(reached);
    EXPECT_LE(*reached, 1s) << "the probes, not the slow increase, find the capacity";
    EXPECT_LE(s.summary(0s, 20s).max, 1.3 * capacity);

    // Without probing the same start takes far longer.
    const Scenario unprobed = run({.start_bitrate = 300'000, .can_probe = false}, link_of(capacity), 3s);
    EXPECT_LT(unprobed.target(), 0.3 * capacity);
}

TEST(Scenario, FollowsCapacityStepsUpAndDown) {
    Bottleneck link;
    link.capacity = {{0s, 2 * kMbps}, {20s, 4 * kMbps}, {40s, 1 * kMbps}};
    const Scenario s = run({}, link, 60s);

    const auto mean_before = s.summary(5s, 20s).mean;
    EXPECT_GT(mean_before, 0.75 * 2 * kMbps);
    EXPECT_LT(mean_before, 1.2 * 2 * kMbps);

    const auto up = s.reached(0.75 * 4 * kMbps, 20s);
    ASSERT_TRUE(up);
    EXPECT_LE(*up, 27s) << "follows a step up within a few seconds";
    EXPECT_LE(s.summary(20s, 40s).max, 1.3 * 4 * kMbps) << "without overshooting far";

    const auto down = s.fell_below(1.1 * kMbps, 40s);
    ASSERT_TRUE(down);
    EXPECT_LE(*down, 42s) << "follows a step down at once";
    const auto after = s.summary(45s, 60s);
    EXPECT_GT(after.mean, 0.7 * kMbps);
    EXPECT_LT(after.mean, 1.1 * kMbps);
    EXPECT_LE(s.share_above(1.3 * kMbps, 42s, 60s), 0.05) << "overshoots are brief";
}

// Stalls of 200 ms whose backlog drains at 1.2 x the capacity, every 3.1 s:
// each looks like a jump that collapses back to the floor. No probes: one
// that overlaps a stall measures the stall, not the path.
TEST(Scenario, WifiStallsAreIgnored) {
    Bottleneck link = link_of(3 * kMbps);
    link.stall_drain_speedup = 1.2;
    for (int i = 0; i < 12; ++i) {
        const Duration at = 20s + i * Duration(3100ms);
        link.stalls.push_back({at, at + 200ms});
    }
    halvern::log::ScopedCapture cap(halvern::log::Level::Debug);
    const double app = 2.5 * kMbps;
    const Scenario s =
        run({.start_bitrate = app, .desired_bitrate = app, .app_limit = app, .can_probe = false}, link, 60s);

    const std::size_t ignored =
        cap->find("halvern_pelago::trendline", "delay spike ignored as a Wi-Fi stall: it collapsed back to the path's floor")
            .size() +
        cap->find("halvern_pelago::trendline",
                  "delay spike ignored as a Wi-Fi stall: the trend saw it only after it collapsed")
            .size();
    EXPECT_GE(ignored, 6u) << "the stall filter saw most of them";
    const auto during = s.summary(20s, 60s);
    EXPECT_EQ(during.overuse_share, 0.0);
    EXPECT_GE(during.min, 0.95 * app) << "no stall cut the rate";
}

// A real queue: the capacity halves under a sender at full rate.
TEST(Scenario, QueueBuildUpIsOveruse) {
    Bottleneck link;
    link.capacity = {{0s, 3 * kMbps}, {20s, 1.5 * kMbps}};
    halvern::log::ScopedCapture cap(halvern::log::Level::Debug);
    const Scenario s = run({}, link, 30s);

    EXPECT_GT(s.summary(20s, 21500ms).overuse_share, 0.0) << "detected within 1.5 s";
    const auto below = s.fell_below(1.5 * kMbps, 20s);
    ASSERT_TRUE(below);
    EXPECT_LE(*below, 22s);
    const auto after = s.summary(23s, 30s);
    EXPECT_GT(after.mean, 0.7 * 1.5 * kMbps);
    EXPECT_LT(after.mean, 1.15 * 1.5 * kMbps);
}

TEST(Scenario, LightRandomLossDoesNotCollapse) {
    const double capacity = 5 * kMbps;
    Bottleneck lossy = link_of(capacity);
    lossy.loss = 0.015;
    const Scenario clean = run({}, link_of(capacity), 40s);
    const Scenario s = run({}, lossy, 40s);

    const auto with_loss = s.summary(10s, 40s);
    EXPECT_GE(with_loss.mean, 0.85 * clean.summary(10s, 40s).mean);
    EXPECT_GE(with_loss.min, 0.5 * capacity);
    EXPECT_EQ(s.estimator().loss_controller().instant_upper_bound(), LossController::kMaxBitrate)
        << "loss below 5 % sets no bound";
}

TEST(Scenario, HeavyRandomLossBacksOff) {
    const double capacity = 5 * kMbps;
    Bottleneck lossy = link_of(capacity);
    lossy.loss = 0.10;
    const Scenario clean = run({}, link_of(capacity), 40s);
    const Scenario s = run({}, lossy, 40s);

    // 10 % loss bounds the estimate near 100 kbit/s per point above 5 %.
    const auto with_loss = s.summary(10s, 40s);
    EXPECT_LE(with_loss.mean, 0.7 * clean.summary(10s, 40s).mean);
    EXPECT_GE(with_loss.min, 0.1 * capacity) << "backs off without collapsing";
    const auto bound = s.estimator().loss_controller().instant_upper_bound();
    ASSERT_TRUE(bound);
    EXPECT_LT(*bound, 0.8 * capacity);
}

// A radio link that loses 6 % of whatever is sent, under a sender that
// its encoder holds at 3.5 Mbit/s: the loss model puts that loss on the
// path, so the target follows the delay-based estimate instead of standing
// at 100 kbit/s a point of loss over 5 % whenever the window's loss reads
// a little more.
TEST(Scenario, APathsOwnLossLeavesTheTargetOnTheDelayBasedEstimate) {
    Bottleneck link = link_of(20 * kMbps);
    link.propagation = 100ms;
    link.loss = 0.06;
    const Scenario s = run({.desired_bitrate = 10 * kMbps, .app_limit = 3.5 * kMbps}, link, 120s);
    const auto held = s.summary(30s, 120s);
    EXPECT_GE(held.min, 7 * kMbps) << "the target fell to " << held.min / 1000 << " kbit/s";
}

TEST(Scenario, RecoversFromABlackout) {
    Bottleneck link = link_of(3 * kMbps);
    link.blackouts = {{20s, 23s}};
    const Scenario s = run({}, link, 35s);

    const double before = target_at(s, 19900ms);
    EXPECT_GE(s.summary(20s, 23s).min, 0.9 * before) << "nothing is learned while nothing arrives";
    EXPECT_GE(s.summary(23s, 35s).min, 0.3 * 3 * kMbps) << "no collapse to the floor";
    EXPECT_GE(s.summary(25s, 35s).mean, 0.7 * 3 * kMbps) << "back near the capacity";
    EXPECT_LE(s.summary(23s, 35s).max, 1.5 * 3 * kMbps);
}

TEST(Scenario, ApplicationLimitedSendingMakesNoFalseIncrease) {
    const double app = 600'000;
    const double capacity = 5 * kMbps;
    // Probes in the application-limited region may measure the path, never
    // more than it carries.
    const Scenario probing = run({.app_limit = app}, link_of(capacity), 40s);
    EXPECT_TRUE(probed(probing, ProbeKind::PeriodicAlr, 5s, 40s));
    EXPECT_LE(probing.summary(0s, 40s).max, 1.1 * capacity) << "within the probes' measuring error";
    // Without probes, the acknowledged rate caps every increase at 1.5 x.
    const Scenario silent = run({.app_limit = app, .can_probe = false}, link_of(capacity), 40s);
    EXPECT_LE(silent.summary(0s, 40s).max, 1.6 * app);
    EXPECT_FALSE(silent.estimator().alr_detector().in_region() && silent.target() > 2 * app);
}

// An application-limited sender on a 4 Mbit/s path that drops to 0.6 Mbit/s
// for 800 ms, 5 s after the last periodic probe.
TEST(Scenario, ProbesBackAfterALargeDrop) {
    Bottleneck link;
    link.capacity = {{0s, 4 * kMbps}, {24s, 0.6 * kMbps}, {24800ms, 4 * kMbps}};
    const double app = 1.2 * kMbps;
    const Scenario s = run({.app_limit = app}, link, 34s);

    const double before = target_at(s, 23900ms);
    EXPECT_LT(s.summary(24s, 25500ms).min, 0.66 * before) << "a large drop";
    const auto drop_probe = std::find_if(s.probes().begin(), s.probes().end(), [](const StartedProbe& p) {
        return p.config.kind == ProbeKind::LargeDrop;
    });
    ASSERT_NE(drop_probe, s.probes().end());
    EXPECT_LT(drop_probe->at, 27s);
    EXPECT_NEAR(drop_probe->config.target_bitrate, 0.85 * before, 0.05 * before);
    // The probe, not the slow increase, restores the delay-based estimate.
    const auto delay_back = std::find_if(s.samples().begin(), s.samples().end(), [](const Sample& x) {
        return x.at >= 24800ms && x.delay_based >= 0.75 * 4 * kMbps;
    });
    ASSERT_NE(delay_back, s.samples().end());
    EXPECT_LE(delay_back->at, 27800ms);
    // The drop pushes the sender out of the application-limited region, and
    // leaving it starts the loss controller's observations afresh: they hold
    // the drop's own losses, but the observations after the probe lose
    // nothing, so those losses no longer cut the estimate the probe set: the
    // target climbs past what the application sends as the loss bound
    // opens and stays there (cut again on each of them, they kept it under
    // the application's rate until they had aged out of the window, past
    // 27.8 s).
    const auto back = s.reached(app, 24800ms);
    ASSERT_TRUE(back);
    EXPECT_LE(*back, 27s);
    EXPECT_GE(s.summary(*back, 34s).min, app);
}

}  // namespace
}  // namespace pelago::bwe::testing

namespace pelago::bwe::testing {
namespace {

// Every line the estimator and its parts (and the feedback register) log
// names the session it was made for, at every level; without one, no line
// has the field.
TEST(Scenario, EstimatorLogLinesNameTheirSession) {
    Bottleneck link = link_of(3 * kMbps);
    link.loss = 0.05;
    for (Duration at = 2s; at < 8s; at += 1500ms) link.stalls.push_back({at, at + 200ms});
    for (const std::string session : {"viewer-3", ""}) {
        SCOPED_TRACE(session);
        halvern::log::ScopedCapture cap(halvern::log::Level::Trace);
        run({.log_session = session}, link, 8s);
        std::size_t lines = 0;
        for (const auto& r : cap->records()) {
            if (r.target.find("pelago") == std::string::npos) continue;
            ++lines;
            if (session.empty()) {
                EXPECT_EQ(r.field("session"), nullptr) << r.target << ": " << r.message;
            } else {
                EXPECT_EQ(r.field_text("session"), session) << r.target << ": " << r.message;
            }
        }
        EXPECT_GT(lines, 10u);
    }
}

}  // namespace
}  // namespace pelago::bwe::testing

namespace pelago::bwe::testing {
namespace {

// The periodic probes of an application-limited sender measure the link's
// capacity, which caps the loss controller for 60 s after its last raise and
// no longer: exactly 60 s old it still does; 1 ns later it is dropped from
// the loss controller (kept by the estimator) with a trace line.
TEST(Scenario, TheLinkCapacityCapsTheLossControllerForSixtySeconds) {
    const Scenario s = run({.app_limit = 1.2 * kMbps}, link_of(4 * kMbps), 12s);
    ASSERT_TRUE(s.estimator().link_capacity());
    ASSERT_TRUE(s.estimator().link_capacity_at());
    EXPECT_EQ(s.estimator().loss_controller().link_capacity(), s.estimator().link_capacity());

    const Instant raised = *s.estimator().link_capacity_at();
    for (const auto& [age, kept] : {std::pair{Duration(60s), true}, std::pair{60s + Duration(1), false}}) {
        SCOPED_TRACE(age.count());
        SendSideEstimator later = s.estimator();
        halvern::log::ScopedCapture cap(halvern::log::Level::Trace);
        (void)later.handle_timeout(raised + age, false, 5 * kMbps);
        EXPECT_EQ(later.loss_controller().link_capacity().has_value(), kept);
        EXPECT_EQ(later.link_capacity(), s.estimator().link_capacity());
        EXPECT_EQ(cap->find("pelago::bwe_::link_capacity_estimator", "Link capacity estimate expired").size(),
                  kept ? 0u : 1u);
    }
}

}  // namespace
}  // namespace pelago::bwe::testing
