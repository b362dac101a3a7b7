/*
 * Steps a page's background hold through judge_viewer_page at chosen times and checks what it
 * leaves in the controller, the tracker and the shared flag. Each test builds a fresh Page,
 * reports visibility with hide or show, then calls judge to run one tick. A hold starts at one
 * tick and ends at a later one, so a test must judge after hide before it can show and expect
 * Resumed. Times are offsets from t0, so nothing waits on a real clock.
 */
#include "core/quality/quality/page.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "core/quality/quality/controller.hpp"

namespace halvern::core::quality {
namespace {

using namespace std::chrono_literals;
using Kind = PageVerdict::Kind;

struct Page {
    // Members are initialised in the order they stand, so flag must stay above hold, which is
    // built from it. The test keeps its own share to read what the hold writes.
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    bg_hold::BackgroundHold hold{"s1", flag};
    QualityController c{builtin_quality_policy(), 0, QualityChoice{}};
    HoldTracker tracker;
    base::Instant t0{};

    Page() {
        c.evidence.media_flowing = true;
        // Above judge's default estimate of 1500, so a re-anchor at 2000 shows that the evidence
        // was taken and not the estimate.
        c.evidence.capacity_kbps = 2000;
    }
    // The closing 3000 is the desired bitrate. It comes back as the restore value when a hold that
    // reached the peer ends.
    PageVerdict judge(base::Duration at, std::uint32_t estimate = 1500) {
        return judge_viewer_page(tracker, hold, c, t0 + at, estimate, 3000);
    }
    void hide(base::Duration at = 0s) { hold.apply_page_visibility(true, "hidden", t0 + at); }
    void show(base::Duration at) { hold.apply_page_visibility(false, std::nullopt, t0 + at); }
    void silent_receiver(std::uint64_t ms) {
        c.receiver.feedback_seen = true;
        // Taking the interval count from the policy leaves ms alone to decide whether the silence
        // is long enough.
        c.receiver.silent_intervals = c.policy.brake_stale_reports;
        c.receiver.silent_for = TickClock::from_ms(ms);
    }
    // A clean path on which a resume re-anchor is allowed.
    void clean_path() {
        c.evidence.since_reanchor = TickClock::from_ms(60'000);
        c.receiver.clean_for = TickClock::from_ms(60'000);
    }
};

TEST(BackgroundHold, GraceRunsOutInWholeSecondsOrASilentReceiverCallsThePageAsleep) {
    struct Row {
        const char* name;
        base::Duration at;
        std::optional<std::uint64_t> silent_ms;
        bool seen_reports;
        Kind kind;
    };
    // The grace ends at 10 s inclusive. At 3 s a hold can start only through silence, which needs
    // a full 2 s and a receiver that has reported before.
    const Row rows[] = {
        {"9.9 s, reporting", 9900ms, std::nullopt, true, Kind::NotHeld},
        {"10 s, reporting", 10s, std::nullopt, true, Kind::HoldStarted},
        {"silent 2 s", 3s, 2000u, true, Kind::HoldStarted},
        {"silent 1.8 s", 3s, 1800u, true, Kind::NotHeld},
        {"silent before any report", 3s, 5000u, false, Kind::NotHeld},
    };
    for (const Row& r : rows) {
        Page p;
        p.hide();
        if (r.silent_ms) p.silent_receiver(*r.silent_ms);
        // Must come after silent_receiver, which sets this to true; the last row needs it false.
        p.c.receiver.feedback_seen = r.seen_reports;
        EXPECT_EQ(p.judge(r.at).kind, r.kind) << r.name;
        EXPECT_TRUE(p.c.page.page_hidden);
        EXPECT_EQ(p.flag->load(), r.kind == Kind::HoldStarted) << r.name;
        if (r.kind == Kind::HoldStarted) {
            EXPECT_EQ(p.tracker.started_asleep, r.silent_ms.has_value()) << r.name;
            EXPECT_EQ(p.tracker.hold_bitrate.stage, bg_hold::HoldBitrateNote::Stage::asked);
            EXPECT_EQ(p.judge(r.at + 200ms).kind, Kind::Held);
        }
    }
}

TEST(BackgroundHold, EndRestoresTheDesiredBitrateOnlyWhenTheHoldsReachedThePeer) {
    for (const bool reached : {true, false}) {
        Page p;
        p.hide();
        ASSERT_EQ(p.judge(10s).kind, Kind::HoldStarted);
        // Stands in for the peer having been given the hold's bitrate. Without this note there is
        // nothing to undo, so the end of the hold asks for no restore.
        if (reached) bg_hold::note_hold_desired_bitrate(p.tracker.hold_bitrate, bg_hold::HOLD_DESIRED_KBPS);
        p.show(20s);
        const PageVerdict v = p.judge(20s);
        EXPECT_EQ(v.kind, Kind::Resumed);
        // Counted from the start of the hold at 10 s, not from the hide at 0 s.
        EXPECT_EQ(v.held, 10s);
        EXPECT_EQ(p.tracker.hold_bitrate.restore, reached ? std::optional<std::uint32_t>(3000) : std::nullopt);
        EXPECT_EQ(p.tracker.hold_bitrate.stage, bg_hold::HoldBitrateNote::Stage::none);
        EXPECT_FALSE(p.c.page.page_hidden);
        EXPECT_EQ(p.judge(20200ms).kind, Kind::NotHeld);
    }
}

TEST(BackgroundHold, ClocksMoveOnByTheHoldAndTheSpacingIsJudgedAfterIt) {
    struct Row {
        base::Duration held;
        std::string_view reanchor;
    };
    // The time held is added to the clocks before the 10 s spacing is judged. 2000 + 5000 = 7000
    // ms is still too soon; 2000 + 40000 = 42000 ms is enough, and the re-anchor then sets the
    // clock to zero.
    for (const Row& r : {Row{5s, "spacing"}, Row{40s, "decided"}}) {
        Page p;
        p.clean_path();
        p.c.policy.reanchor_every_ms = 10'000;
        p.c.evidence.since_reanchor = TickClock::from_ms(2000);
        p.c.receiver.silent_for = TickClock::from_ms(3000);
        p.c.receiver.since_real_loss = TickClock::none();
        p.hide();
        ASSERT_EQ(p.judge(10s).kind, Kind::HoldStarted);
        p.show(10s + r.held);
        ASSERT_EQ(p.judge(10s + r.held).kind, Kind::Resumed);
        // A clock that never started stays unset; adding the hold to it would invent a loss.
        EXPECT_TRUE(p.c.receiver.since_real_loss.is_none());
        EXPECT_EQ(p.c.receiver.hold_wake_left.ms(), p.c.policy.hold_wake_window_ms);
        if (r.reanchor == "spacing") {
            EXPECT_EQ(p.c.receiver.silent_for.ms(), 8000u);
            EXPECT_EQ(p.c.evidence.since_reanchor.ms(), 7000u);
            EXPECT_FALSE(p.c.recovery.pending_reanchor_kbps);
        } else {
            EXPECT_EQ(p.c.receiver.silent_for.ms(), 43'000u);
            ASSERT_TRUE(p.c.recovery.pending_reanchor_kbps);
            EXPECT_EQ(p.c.recovery.last_reanchor->trigger, ReanchorTrigger::HoldResume);
            EXPECT_EQ(*p.c.recovery.pending_reanchor_kbps, 2000u);  // the evidence, over the estimate
            EXPECT_TRUE(p.c.evidence.since_reanchor.is_zero());
        }
        EXPECT_EQ(p.c.ladder.settle_left.ms(), p.c.policy.settle_after_move_ms);
    }
}

TEST(BackgroundHold, EndWithABrakeOrADrain) {
    {
        // A report brake stays and refuses the re-anchor; a silence brake is dropped.
        for (const bool silence_only : {false, true}) {
            Page p;
            p.clean_path();
            // The two flags are set as opposites, so the loop builds a silence brake in one pass
            // and a report brake in the other.
            p.c.receiver.brake = Brake{std::nullopt, 800, silence_only, !silence_only, BrakePhase::Holding};
            p.hide();
            ASSERT_EQ(p.judge(10s).kind, Kind::HoldStarted);
            p.show(60s);
            ASSERT_EQ(p.judge(60s).kind, Kind::Resumed);
            EXPECT_EQ(p.c.receiver.brake.has_value(), !silence_only);
            EXPECT_EQ(p.c.recovery.pending_reanchor_kbps.has_value(), silence_only);
        }
    }
    // Drain mode ends through its own resume: no hold re-anchor.
    Page p;
    p.clean_path();
    enter_drain(p.c, 1600, 1500, false, 3000, 3000);
    p.hide();
    ASSERT_EQ(p.judge(10s).kind, Kind::HoldStarted);
    p.show(60s);
    ASSERT_EQ(p.judge(60s, 5000).kind, Kind::Resumed);
    EXPECT_FALSE(p.c.drain.in_drain);
    EXPECT_EQ(p.c.drain.event->why, "bg_hold");
    EXPECT_FALSE(p.c.recovery.pending_reanchor_kbps);
}

TEST(BackgroundHold, EstimateUnderTheAnchorHoldsACleanCollapseOnlyWhenDivergent) {
    // The anchor of 2000 is four times 500 but only about 1.1 times 1800, which puts the pairs on
    // either side of the 300 percent set below.
    for (const auto& [estimate, collapse] : {std::pair{500u, true}, std::pair{1800u, false}}) {
        Page p;
        p.clean_path();
        p.c.policy.reanchor_divergence_pct = 300;
        for (std::uint32_t i = 0; i < p.c.policy.rtt_base_min_reports; ++i) p.c.receiver.rtt_window.push(40);
        p.hide();
        ASSERT_EQ(p.judge(10s).kind, Kind::HoldStarted);
        // A short hold: the receiver's last report is still recent after it.
        p.show(11s);
        ASSERT_EQ(p.judge(11s, estimate).kind, Kind::Resumed);
        ASSERT_TRUE(p.c.recovery.pending_reanchor_kbps);
        EXPECT_EQ(*p.c.recovery.pending_reanchor_kbps, 2000u);
        EXPECT_EQ(p.c.recovery.collapse_hold.has_value(), collapse) << estimate;
    }
}

// Hides, shows and the viewer's activity race the control task's start of
// the hold: after each round the hold flag says what the phase says.
TEST(BackgroundHold, StartRacingTheViewerNeverLeavesAFlagOnAVisiblePage) {
    for (int round = 0; round < 300; ++round) {
        Page p;
        p.hide();
        // The thread works on the same hold as the judge call below, so either side may come
        // first; even rounds race a show, odd rounds race activity.
        std::thread viewer([&] {
            if (round % 2 == 0) {
                p.show(10s);
            } else {
                p.hold.resume_on_activity(bg_hold::HoldTrigger{"kf"}, p.t0 + 10s);
            }
        });
        const PageVerdict v = p.judge(10s);
        // Join before the first ASSERT: a failed one returns from the test, and destroying a
        // thread that is still joinable ends the process. It also makes the phase and the flag
        // final before they are compared.
        viewer.join();
        const bool held = p.hold.phase_code() == bg_hold::PhaseCode::held;
        ASSERT_EQ(p.flag->load(), held) << round;
        ASSERT_EQ(v.kind == Kind::HoldStarted, p.tracker.started_at.has_value()) << round;
        // The next tick sees the end, whichever side won.
        const PageVerdict next = p.judge(10200ms);
        // Whichever side won, the tick 200 ms later must not start a hold: one that began has been
        // started already, and one that was prevented needs a new grace.
        EXPECT_NE(next.kind, Kind::HoldStarted);
        if (!held) {
            EXPECT_FALSE(next.frozen()) << round;
        }
    }
}

}  // namespace
}  // namespace halvern::core::quality
