// The capacity steps of a home link under a 1080p60 sender: the estimator
// with the session's send-target rule, over the emulated link of the link
// shaper (a 300 ms drop-tail queue), on the manual clock. What the session
// reports is followed as the session's output step makes it (the mean of
// the recent send targets, each weighed by how long it stood); the
// trajectory is checked every second of the 20 s after the step.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "media/bwe/tests/scenario_harness.hpp"
#include "media/rtc/media_session.hpp"

namespace pelago::bwe::testing {
namespace {

namespace netem = halvern::netem;

// What the 60 fps profile lets the encoder spend on a 1920x1080 screen, and
// what the 1080p60 rung itself costs.
constexpr double kProfileCeiling = 10'262'000;
constexpr double k1080p60 = 2'932'000;
constexpr Duration kStepAt = 30s;
// The share of the reported estimate the session's budget gives the
// encoder.
constexpr double kSpendShare = 0.9;
constexpr Duration kWatched = 20s;

struct Trajectory {
    double before = 0;
    double after = 0;
    // One a second from the step on: the send target, the reported estimate
    // and the rate offered to the link in the second before.
    std::vector<double> target;
    std::vector<double> reported;
    std::vector<double> offered;
    Duration stale{};   // the picture older than 300 ms
    Duration oldest{};  // the picture's worst age
    // The lowest send target from the keyframe on, every 10 ms.
    double lowest_after_key_frame = 0;

    [[nodiscard]] static std::string kbps(const std::vector<double>& series) {
        std::string text;
        for (std::size_t i = 0; i < series.size(); ++i) {
            text += (i ? " → " : "") + std::to_string(static_cast<int>(series[i] / 1000));
        }
        return text;
    }
    [[nodiscard]] std::string figures() const {
        return "reported " + kbps(reported) + "; target " + kbps(target) + "; offered " + kbps(offered);
    }
};

netem::LinkConfig shaper(double before, double after, Duration step_at) {
    netem::LinkConfig config;
    const auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(step_at).count());
    config.capacity = netem::capacity::Piecewise{{{netem::Duration{}, before / 1000},
                                                  {netem::Duration{seconds, 0}, after / 1000}}};
    config.queue = netem::queue::Delay{netem::Duration::from_millis(300)};
    config.delay = netem::Duration::from_millis(20);
    return config;
}

// What the encoder is given: the estimator's own target, or a session's
// budget, its share of the reported estimate, which stands at the old
// budget until `held` after the step (the viewer's report that brings it
// down comes up to a second or two late).
struct Encoder {
    bool session_budget = false;
    Duration held{};
    // What the encoder can spend at most, whatever it is given.
    double ceiling = kProfileCeiling;
    int fps = 60;
    // A keyframe of `key_frame_bytes` this long after the step, after which
    // the frame dropper holds what the encoder sends to `dropped` for 2 s
    // (none at 0).
    std::optional<Duration> key_frame_at{};
    std::size_t key_frame_bytes = 0;
    double dropped = 0;
};

// The capacity steps at `step_at` (whole seconds).
Trajectory step(double before, double after, Encoder encoder = {}, Duration step_at = kStepAt) {
    Bottleneck link;
    link.capacity = {{Duration::zero(), before}, {step_at, after}};
    link.emulated = shaper(before, after, step_at);
    Scenario s({.start_bitrate = 1 * kMbps,
                .desired_bitrate = kProfileCeiling,
                .app_limit = encoder.ceiling,
                .fps = encoder.fps,
                .rule = &session_send_target},
               link);
    EXPECT_FALSE(s.link_refused());
    Trajectory t;
    t.before = before;
    t.after = after;
    EstimatorSlot slot;
    double reported = 0;
    for (Duration at = 10ms; at <= step_at + kWatched; at += 10ms) {
        s.run_until(at);
        note_send_target(slot, s.estimator().current_estimate(), s.now());
        if (const auto r = estimate_report(slot)) reported = *r;
        if (encoder.session_budget && reported > 0) {
            s.set_budget(at < step_at + encoder.held ? kProfileCeiling : kSpendShare * reported);
        }
        if (encoder.key_frame_at) {
            const Duration key_frame = step_at + *encoder.key_frame_at;
            if (at == key_frame) {
                s.key_frame(encoder.key_frame_bytes);
                t.lowest_after_key_frame = s.target();
            }
            if (at >= key_frame && at < key_frame + 2s && encoder.dropped > 0) s.set_budget(encoder.dropped);
            if (at >= key_frame) t.lowest_after_key_frame = std::min(t.lowest_after_key_frame, s.target());
        }
        if (at >= step_at && (at - step_at) % 1s == Duration::zero()) {
            t.target.push_back(s.target());
            t.reported.push_back(reported);
            t.offered.push_back(s.offered_rate(at - 1s, at));
        }
    }
    t.stale = s.stale_for(300ms, step_at, step_at + kWatched);
    t.oldest = s.oldest_picture(step_at, step_at + kWatched);
    std::printf("%.1f -> %.1f Mbit/s, kbit/s a second apart from the step: %s; picture over 300 ms "
                "old for %lld ms, at worst %lld ms\n",
                before / kMbps, after / kMbps, t.figures().c_str(),
                static_cast<long long>(std::chrono::duration_cast<Ms>(t.stale).count()),
                static_cast<long long>(std::chrono::duration_cast<Ms>(t.oldest).count()));
    return t;
}

// From 2 s after a drop on, the estimate stays near the new capacity
// instead of collapsing to a small share of it (before the loss bound was
// floored at the acknowledged rate: 194 kbit/s at 2 s after the step to
// 1.5 Mbit/s, under 400 kbit/s for 4 s). At 5 Mbit/s the delay-based rate
// control's saw peaks within 1.15 times the capacity: near the capacity
// it measured at its cuts it climbs additively (while that band shrank to
// nothing, its climb stayed multiplicative and peaked at 1.26 times). The
// reported estimate is the mean of the last 3 s of send targets (each
// weighed by how long it stood), but never above the newest: a fall is reported at once (while the mean held the
// targets from before the step, the report stood at 1.42 times the new
// capacity 3 s after the step to 1.5 Mbit/s). The rate offered to the link
// is the second before each mark, from the one that starts 2 s after the
// step.
TEST(LinkStep, ADropLeavesTheEstimateNearTheNewCapacity) {
    for (const double after : {1.5 * kMbps, 5 * kMbps}) {
        const Trajectory t = step(20 * kMbps, after);
        SCOPED_TRACE(t.figures());
        ASSERT_EQ(t.reported.size(), 21u);
        for (std::size_t second = 2; second < t.reported.size(); ++second) {
            SCOPED_TRACE(second);
            for (const double estimate : {t.target[second], t.reported[second]}) {
                EXPECT_GE(estimate, 0.5 * after);
                EXPECT_LE(estimate, 1.15 * after);
            }
            if (second >= 3) {
                EXPECT_LE(t.offered[second], 1.15 * after);
            }
        }
        // Without resends a frame that lost a packet is never whole, so the
        // picture ages while the queue overflows and until it has drained.
        // Once the overflow shows as loss a cut starts from what arrived in
        // the latest window, so both end within a second (while the cuts
        // trailed the smoothed acknowledged rate, the overflow lasted 1.6 s
        // at 1.5 Mbit/s and the picture was stale for 2.6 s).
        EXPECT_LE(t.stale, 1s);
    }
}

// The same drops under a session's budget, which stands at the old
// capacity for a second or two after the step and then spends 90 % of the
// reported estimate. The queue's overflow stays in the loss controller's
// window for almost 4 s; the observations after it lose nothing, and the
// estimate holds near the capacity (while every observation cut it again
// for the overflow, the sender under its estimate followed each cut and
// the estimate fell to 0.35-0.39 of 5 Mbit/s, 0.48 of 1.5 Mbit/s).
TEST(LinkStep, ADropUnderASessionsBudgetIsNotCutAgainForItsOverflow) {
    for (const double after : {1.5 * kMbps, 5 * kMbps}) {
        for (const Duration held : {1s, 2s}) {
            const Trajectory t = step(20 * kMbps, after, {.session_budget = true, .held = held});
            SCOPED_TRACE(t.figures());
            ASSERT_EQ(t.reported.size(), 21u);
            for (std::size_t second = 2; second < t.reported.size(); ++second) {
                SCOPED_TRACE(second);
                EXPECT_GE(t.target[second], 0.5 * after);
                EXPECT_GE(t.reported[second], 0.5 * after);
            }
        }
    }
}

// Back from 1.5 to 20 Mbit/s: the probes on the 1.5 Mbit/s path came back
// with what it gave them, and the estimate climbs without a cut on the new
// path; 5 s without one it counts as stagnant and is probed, and the probe
// finds the new capacity. The reported estimate is at the 1080p60 rung's
// price within 5 s, leaving the session's own lags (the encoder's, the
// viewer's reports) room within the 10 s a viewer may wait (while an
// estimate counted as stagnant only after 15 s unmoved, the climb waited
// for the exponential probe at 1.4 times what the last probe found: 6 s
// here, 7 to 11 s in a session; while that probe waited for 0.7 of the
// refused opening probe, 12 s; with the 25 ms steps of the climb
// before the probe weighed as much as the target the probe set, which then
// stood unchanged, the report passed the price 2 s after the target instead
// of within a second) and the target at the profile's ceiling by the end.
TEST(LinkStep, AStepUpIsClimbedBack) {
    const Trajectory t = step(1.5 * kMbps, 20 * kMbps);
    ASSERT_EQ(t.reported.size(), 21u);
    const auto priced = [](double r) { return r >= k1080p60; };
    const auto reported_at_price = std::find_if(t.reported.begin(), t.reported.end(), priced);
    ASSERT_NE(reported_at_price, t.reported.end());
    EXPECT_LE(reported_at_price - t.reported.begin(), 5);
    EXPECT_GE(t.target.back(), kProfileCeiling);
    EXPECT_EQ(t.stale, Duration::zero());
}

// The same step under an encoder that spends 1.1 Mbit/s of what it is
// given (a still scene on the rung chosen for the thin path): it sends 2/3
// of the estimate the acknowledged rate allows, the application-limited
// region (under 65 %) never opens, and only a probe can find the path. The
// estimate held at that ceiling is stagnant and probed every 5 s (while an
// estimate counted as stagnant after 15 s unmoved, and was probed every
// 15 s, the report reached the price 14 s after a step 1.3 s after one of
// those probes).
TEST(LinkStep, AStepUpUnderASenderThatSpendsLessIsProbed) {
    const Trajectory t = step(1.5 * kMbps, 20 * kMbps, {.ceiling = 1.1 * kMbps}, 33s);
    ASSERT_EQ(t.reported.size(), 21u);
    const auto priced = std::find_if(t.reported.begin(), t.reported.end(), [](double r) { return r >= k1080p60; });
    ASSERT_NE(priced, t.reported.end());
    EXPECT_LE(priced - t.reported.begin(), 10);
    EXPECT_EQ(t.stale, Duration::zero());
}

// A keyframe that overflows the queue 15 s after the step to 1.5 Mbit/s (a
// descent to a smaller rung on a busy screen), after which the frame
// dropper holds what the encoder sends far below its budget for 2 s: once
// the queue has drained, what arrives comes at the dropper's pace, while
// the overuse the overflow began still stands. A cut for the overflow
// starts from what the path carried while the queue held it, not from the
// dropper's few frames (while it took the latest full window whatever had
// emptied the queue in it, the target fell to 0.26 of the capacity under a
// dropper at 300 kbit/s and 0.45 at 400, and stood there for 2 s).
TEST(LinkStep, AKeyframeThatOverflowsTheQueueIsCutFromWhatThePathCarried) {
    for (const double dropped : {300'000.0, 400'000.0}) {
        const Trajectory t = step(20 * kMbps, 1.5 * kMbps,
                                  {.session_budget = true,
                                   .held = 1s,
                                   .fps = 30,
                                   .key_frame_at = 15s,
                                   .key_frame_bytes = 60'000,
                                   .dropped = dropped});
        SCOPED_TRACE(dropped);
        EXPECT_GE(t.lowest_after_key_frame, 0.5 * 1.5 * kMbps);
    }
}

}  // namespace
}  // namespace pelago::bwe::testing
