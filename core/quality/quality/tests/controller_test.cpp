#include "core/quality/quality/controller.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "base/log/capture_sink.hpp"

namespace halvern::core::quality {
namespace {

constexpr std::string_view kTarget = "halvern_core::quality";

struct Session {
    QualityController c{builtin_quality_policy(), 0, QualityChoice{}};
    std::optional<Rung> tick(const TickInput& in) { return quality_tick(c, in); }
    void ticks(int n, const TickInput& in) {
        for (int i = 0; i < n; ++i) (void)tick(in);
    }
};

ReceiverReport fresh(std::uint32_t rtt, float loss = 0) { return {rtt, true, loss, 0}; }
ReceiverReport silent() { return {std::nullopt, false, 0, 0}; }

TEST(TickClock, SaturatesNeverStaysNeverAndCountdownsStopAtZero) {
    TickClock c;
    for (int i = 0; i < 10; ++i) c.advance();
    EXPECT_TRUE(c.at_least_ms(2000));
    EXPECT_FALSE(c.at_least_ms(2001));
    EXPECT_EQ(c.ms(), 2000u);

    TickClock never = TickClock::none();
    never.advance();
    EXPECT_TRUE(never.is_none());
    never.count_down();
    EXPECT_TRUE(never.is_none());
    EXPECT_EQ(clock_text(never), "never");

    TickClock down = TickClock::from_ms(300);
    down.count_down();
    EXPECT_EQ(down.ms(), 100u);
    down.count_down();
    EXPECT_TRUE(down.is_zero());
    down.sub_ms(100);
    EXPECT_TRUE(down.is_zero());

    // Next to the largest value an advance pins the clock there.
    TickClock big = TickClock::from_ms(UINT64_MAX);
    for (int i = 0; i < 3; ++i) big.advance();
    EXPECT_EQ(big.ms(), UINT64_MAX);
}

TEST(EncoderBudget, PushedBackByTheQueueUnderTheBrake) {
    struct Row {
        std::uint32_t base;
        std::optional<std::uint32_t> cap;
        float pressure;
        std::uint32_t budget;
    };
    const Row rows[] = {
        {1000, std::nullopt, 1.0f, 400},
        {1000, 100u, 1.0f, 120},  // the base becomes 120
        {1000, std::nullopt, 2.5f, 400},  // pressure is clamped to 1
        {1000, std::nullopt, -1.0f, 1000},
        {1000, 600u, 0.5f, 420},
        {150, std::nullopt, 1.0f, 120},
        {UINT32_MAX, std::nullopt, 0.0f, UINT32_MAX},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(pushed_back_budget_kbps(r.base, r.cap, r.pressure, 0.6), r.budget) << r.base << " " << r.pressure;
    }
}

TEST(LadderArms, WrittenByNameInTableOrder) {
    LadderArms arms;
    EXPECT_EQ(write_arms(arms), "-");
    arms.raise(LadderArms::coarse);
    arms.raise(LadderArms::growing);
    arms.raise(LadderArms::starved);
    EXPECT_EQ(write_arms(arms), "growing+coarse+starved");
    EXPECT_TRUE(arms.any_descent());
    EXPECT_TRUE(arms.any_climb());
}

TEST(QualityTick, FiltersFollowTheirInputsAndASettleHoldsTheQueueFilter) {
    Session s;
    // No egress: growth follows produced / 120 instead of dividing by zero.
    (void)s.tick({.estimate_kbps = 1000, .produced_kbps = 240, .egress_kbps = 0});
    EXPECT_FLOAT_EQ(s.c.ladder.growth, 240.0f * 0.125f / 120.0f);

    move_to(s.c, 1, "down");
    EXPECT_FLOAT_EQ(s.c.ladder.growth, 1.0f);
    EXPECT_FALSE(s.c.ladder.qp);
    const TickInput queued{.estimate_kbps = 1000, .queue_age_ms = 100};
    (void)s.tick(queued);
    EXPECT_FLOAT_EQ(s.c.ladder.late_ms, 0.0f);
    EXPECT_FLOAT_EQ(s.c.ladder.late_with_settle_ms, 4.0f);
    EXPECT_EQ(s.c.ladder.queue_peak_ms, 100u);
    EXPECT_FLOAT_EQ(s.c.ladder.queue_pressure, 100.0f / 75.0f);
}

TEST(QualityTick, GrowthIsProductionOverEgressAsTheLinkCarriesItOverTicks) {
    // Each row's ticks repeat for 12 s, and the last 4 s count the ticks
    // with growth over 1 (the growing arm up). A link that carries a tick's
    // media a tick late (a send window waiting on late feedback) is not
    // production outrunning it: under one tick in three with the arm up, a
    // down dwell (200 ms more for each such tick, 100 ms less for each other)
    // never fills. Egress carries a tenth more than production (headers and
    // resends), as on a lossy link.
    struct Row {
        const char* what;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> produced_egress;
        bool growing;
        float growth;  // at the end, when not 0
    };
    const Row rows[] = {
        {"every other tick carries two ticks' media", {{3400, 0}, {3400, 7600}}, false, 0},
        {"one tick in five carries nothing, the next catches up",
         {{3400, 3800}, {3400, 3800}, {3400, 3800}, {3400, 0}, {3400, 7600}}, false, 0},
        {"production a tenth over what the link carries", {{3300, 3000}}, true, 1.1f},
        {"a link that carries nothing", {{240, 0}}, true, 2.0f},
        {"a quiet screen", {{0, 0}}, false, 0},
    };
    for (const Row& r : rows) {
        Session s;
        int up = 0;
        for (std::size_t i = 0; i < 60; ++i) {
            const auto [produced, egress] = r.produced_egress[i % r.produced_egress.size()];
            feed_ladder_filters(s.c, {.estimate_kbps = 5000, .produced_kbps = produced, .egress_kbps = egress});
            if (i >= 40 && s.c.ladder.growth > 1.0f) ++up;
        }
        if (r.growing) {
            EXPECT_EQ(up, 20) << r.what;
        } else {
            EXPECT_LT(up * 3, 20) << r.what;
        }
        if (r.growth > 0) {
            EXPECT_NEAR(s.c.ladder.growth, r.growth, 0.06f) << r.what;
        }
    }
    // A move starts it again at 1, with nothing seen.
    Session s;
    feed_ladder_filters(s.c, {.estimate_kbps = 5000, .produced_kbps = 3300, .egress_kbps = 1000});
    move_to(s.c, 1, "down");
    EXPECT_FLOAT_EQ(s.c.ladder.growth, 1.0f);
    feed_ladder_filters(s.c, {.estimate_kbps = 5000, .produced_kbps = 1000, .egress_kbps = 1000});
    EXPECT_FLOAT_EQ(s.c.ladder.growth, 1.0f);
}

TEST(QualityTick, AMoveForgetsTheOldRungsQpEncodeTimeAndClimbTarget) {
    Session s;
    s.c.ladder.qp = 30.0f;
    s.c.ladder.qp_samples = 12;
    s.c.ladder.encode_avg_ms = 9.5f;
    s.c.ladder.climb_target = 0;
    move_to(s.c, 1, "down");
    EXPECT_FALSE(s.c.ladder.qp);
    EXPECT_EQ(s.c.ladder.qp_samples, 0u);
    EXPECT_FALSE(s.c.ladder.encode_avg_ms);
    EXPECT_FALSE(s.c.ladder.climb_target);
}

TEST(QualityTick, ASettleIsFifteenTicksAndItsEndIsLoggedOnTheFifteenth) {
    log::ScopedCapture logs;
    Session s;
    move_to(s.c, 1, "down");
    const TickInput idle{.estimate_kbps = 1000};
    for (int i = 1; i <= 15; ++i) {
        (void)s.tick(idle);
        EXPECT_EQ(logs->count("settle over: the move's own keyframe is behind it, and the queue filter starts judging "
                              "this rung from here"),
                  i == 15 ? 1u : 0u)
            << i;
    }
    EXPECT_TRUE(s.c.ladder.settle_left.is_zero());
}

TEST(QualityTick, TheSendHistoryKeepsTheLast320Samples) {
    Session s;
    for (std::uint64_t i = 0; i < 321; ++i) {
        s.c.delivery_sample = DeliverySample{i, i * 100};
        (void)s.tick({.estimate_kbps = 1000});
    }
    EXPECT_EQ(s.c.drain.history_count, 320u);
    // The oldest left is the second sample.
    const auto& oldest = s.c.drain.send_history[s.c.drain.history_at];
    EXPECT_EQ(oldest.sample.frames, 1u);
}

TEST(Evidence, TheOpeningValueAndTheStartEstimate) {
    Session s;
    for (int i = 0; i < 20; ++i) {
        (void)s.tick({.report = fresh(40), .estimate_kbps = 600, .egress_kbps = 500});
    }
    EXPECT_FALSE(s.c.evidence.estimate_measured);
    EXPECT_EQ(s.c.evidence.best_estimate_kbps, 0u);  // 600 before a measurement is never taken
    (void)s.tick({.report = fresh(40), .estimate_kbps = 700, .egress_kbps = 500});
    EXPECT_TRUE(s.c.evidence.estimate_measured);
    EXPECT_EQ(s.c.evidence.best_estimate_kbps, 700u);
}

TEST(Evidence, TheFloorDecaysByItsHalfLifeUnlessTheHiddenPageIsSilent) {
    EXPECT_EQ(decay_one_tick(1000, 10000), 986u);
    std::uint32_t v = 1000;
    for (int i = 0; i < 50; ++i) v = decay_one_tick(v, 10000);
    EXPECT_EQ(v, 482u);

    Session s;
    s.c.evidence.informative_kbps = 1000;
    s.c.page.page_hidden = true;
    s.c.receiver.feedback_seen = true;
    s.c.receiver.silent_intervals = 1;  // feedback not live
    (void)s.tick({.estimate_kbps = 1000});
    EXPECT_EQ(s.c.evidence.informative_kbps, 1000u);
    s.c.page.page_hidden = false;
    (void)s.tick({.estimate_kbps = 1000});
    EXPECT_EQ(s.c.evidence.informative_kbps, 986u);
}

TEST(Evidence, TheFloorFollowsTheEstimateDownAfterConfirmedLoad) {
    log::ScopedCapture logs;
    Session s;
    const TickInput loaded{.report = fresh(40), .estimate_kbps = 1000, .egress_kbps = 900};
    (void)s.tick(loaded);
    ASSERT_EQ(s.c.evidence.informative_kbps, 1000u);
    // 10 % under the floor: held for the confirmation time, then followed.
    const TickInput under{.estimate_kbps = 900, .egress_kbps = 900};
    s.c.evidence.loaded_streak = TickClock::zero();
    for (int i = 1; i <= 9; ++i) {
        (void)s.tick(under);
        ASSERT_EQ(s.c.evidence.informative_kbps, 1000u) << i;
    }
    (void)s.tick(under);
    EXPECT_EQ(s.c.evidence.informative_kbps, 900u);
    EXPECT_EQ(logs->count("informative floor follows the estimate down: the link agreed under load"), 1u);
}

// An estimate that falls under the floor while what we send leads it: the
// link did not carry the floor, which follows the estimate down at once,
// also when the viewer's last receiver report is late (the estimate is
// measured from the transport feedback, which does not wait for it). One
// that sinks while we send little leaves the floor to its decay.
TEST(Evidence, TheFloorFollowsAnEstimateThatEgressLeadsAtOnce) {
    for (const auto& [leads, report_late] : {std::pair{true, false}, std::pair{true, true}, std::pair{false, false}}) {
        SCOPED_TRACE(testing::Message() << "leads " << leads << ", report late " << report_late);
        log::ScopedCapture logs;
        Session s;
        (void)s.tick({.report = fresh(40), .estimate_kbps = 10000, .egress_kbps = 9000});
        ASSERT_EQ(s.c.evidence.informative_kbps, 10000u);
        // A second of what we send: the floor's budget, or a still screen.
        const std::uint32_t egress = leads ? 9000 : 500;
        std::uint32_t decayed = 10000;
        for (int i = 0; i < 5; ++i) {
            (void)s.tick({.estimate_kbps = 10000, .egress_kbps = egress});
            if (!leads) decayed = decay_one_tick(decayed, s.c.policy.informative_half_life_ms);
        }
        if (report_late) {
            s.c.receiver.feedback_seen = true;
            s.c.receiver.silent_intervals = 1;
        }
        (void)s.tick({.estimate_kbps = 1200, .egress_kbps = egress});
        if (report_late) {
            ASSERT_FALSE(s.c.evidence.feedback_live);
        }
        EXPECT_EQ(s.c.evidence.informative_kbps, leads ? 1200u : decay_one_tick(decayed, s.c.policy.informative_half_life_ms));
        EXPECT_EQ(logs->count("informative floor follows the estimate down at once: what we sent led it, so the link "
                              "refused the floor"),
                  leads ? 1u : 0u);
    }
}

TEST(Evidence, DropCheckAndPauseWindow) {
    log::ScopedCapture logs;
    const char* drop = "estimate dropped by more than 30% in one stats interval";
    for (const auto& [to, logged] : {std::pair{690u, 1u}, std::pair{700u, 0u}}) {
        logs->clear();
        Session s;
        (void)s.tick({.estimate_kbps = 1000});
        (void)s.tick({.report = fresh(40), .estimate_kbps = to});
        EXPECT_EQ(logs->count(drop), logged) << to;
    }
    // An application-limited stretch of 2,800 ms opens no window; 3,000 ms
    // opens one of 2,000 ms, already counted down by its own tick.
    for (const auto& [ticks, window] : {std::pair{14, 0u}, std::pair{15, 1800u}}) {
        Session s;
        s.c.evidence.informative_kbps = 2000;
        s.c.policy.informative_half_life_ms = 120000;
        for (int i = 0; i < ticks; ++i) (void)s.tick({.estimate_kbps = 1000, .produced_kbps = 100, .egress_kbps = 100});
        (void)s.tick({.estimate_kbps = 1000, .produced_kbps = 1000, .egress_kbps = 1000});
        EXPECT_EQ(s.c.evidence.pause_resume_window.ms(), window) << ticks;
    }
}

TEST(Evidence, CarriedEgressRaisesTheCapacityEvidence) {
    log::ScopedCapture logs;
    Session s;
    s.c.evidence.media_flowing = true;
    s.c.evidence.estimate_measured = true;
    s.c.evidence.feedback_live = true;
    for (std::uint32_t rtt : {40u, 40u, 40u}) s.c.receiver.rtt_window.push(rtt);
    s.c.evidence.carried_egress_kbps = 1500;
    raise_capacity_evidence(s.c, {.estimate_kbps = 1000});
    EXPECT_EQ(s.c.evidence.capacity_kbps, 1500u);
    EXPECT_EQ(s.c.evidence.carried_egress_kbps, 0u);
    EXPECT_EQ(logs->count("capacity evidence raised by egress the receiver has since reported carried"), 1u);
    // The estimate raises it silently, and only on a clean path.
    raise_capacity_evidence(s.c, {.estimate_kbps = 1800});
    EXPECT_EQ(s.c.evidence.capacity_kbps, 1800u);
    s.c.receiver.since_real_loss = TickClock::zero();
    raise_capacity_evidence(s.c, {.estimate_kbps = 2500});
    EXPECT_EQ(s.c.evidence.capacity_kbps, 1800u);
    EXPECT_EQ(logs->count("capacity evidence raised by egress the receiver has since reported carried"), 1u);
}

TEST(QualityTick, AHeldCleanCollapseFreezesTheQueueFilterAndGrowth) {
    Session s;
    s.c.recovery.collapse_hold = CollapseHold{TickClock::zero(), 300, 5000};
    (void)s.tick({.estimate_kbps = 1000, .queue_age_ms = 500, .produced_kbps = 900, .egress_kbps = 100});
    EXPECT_FLOAT_EQ(s.c.ladder.late_ms, 0.0f);
    EXPECT_FLOAT_EQ(s.c.ladder.late_with_settle_ms, 0.0f);
    EXPECT_FLOAT_EQ(s.c.ladder.growth, 1.0f);
}

TEST(ReceiverWords, InTheirOrder) {
    Session s;
    EXPECT_EQ(link_evidence(s.c), "cold");
    s.c.evidence.media_flowing = true;
    EXPECT_EQ(receiver_trouble_word(s.c), "no-baseline");
    for (std::uint32_t rtt : {40u, 41u, 42u}) s.c.receiver.rtt_window.push(rtt);
    EXPECT_EQ(receiver_trouble_word(s.c), std::nullopt);
    EXPECT_EQ(link_evidence(s.c), std::nullopt);
    s.c.receiver.no_path_queue_for = TickClock::from_ms(2800);
    EXPECT_EQ(link_evidence(s.c), "rtt");
    EXPECT_EQ(receiver_trouble_word(s.c), std::nullopt);  // reads clean_for, not the queue line
    s.c.receiver.silent_for = TickClock::from_ms(3200);
    EXPECT_EQ(receiver_word(s.c), "no-report");
    s.c.evidence.since_loaded = TickClock::from_ms(2000);
    EXPECT_EQ(link_evidence(s.c), "measured");
    s.c.receiver.brake = Brake{std::nullopt, 500, true, false, BrakePhase::Releasing};
    EXPECT_EQ(receiver_trouble_word(s.c), "no-report");  // a releasing silence brake falls through
    s.c.receiver.brake->phase = BrakePhase::Engaged;
    EXPECT_EQ(receiver_trouble_word(s.c), "no-report");
    s.c.receiver.brake->phase = BrakePhase::Holding;
    EXPECT_EQ(receiver_trouble_word(s.c), "brake");
    EXPECT_EQ(receiver_word(s.c), "brake");
}

TEST(ReceiverReports, SilenceBrakeOutageAndRecovery) {
    log::ScopedCapture logs;
    Session s;
    const TickInput sending{.estimate_kbps = 1000, .produced_kbps = 800, .egress_kbps = 800};
    // A receiver that never reported: empty intervals are not silence.
    for (int i = 0; i < 4; ++i) {
        TickInput in = sending;
        in.report = silent();
        (void)s.tick(in);
    }
    EXPECT_EQ(s.c.receiver.silent_intervals, 0u);
    EXPECT_FALSE(s.c.receiver.brake);

    TickInput heard = sending;
    heard.report = fresh(40);
    (void)s.tick(heard);
    TickInput quiet = sending;
    quiet.report = silent();
    (void)s.tick(quiet);
    EXPECT_FALSE(s.c.receiver.brake);
    (void)s.tick(quiet);  // the second counted interval cuts
    ASSERT_TRUE(s.c.receiver.brake);
    EXPECT_EQ(s.c.receiver.brake->cap_kbps, 400u);
    EXPECT_TRUE(s.c.receiver.brake->silence_only);
    EXPECT_EQ(s.c.receiver.outage.kind, OutageState::Kind::InProgress);
    ASSERT_TRUE(s.c.receiver.brake_event);
    EXPECT_EQ(s.c.receiver.brake_event->kind, BrakeEventKind::Engaged);
    EXPECT_EQ(s.c.receiver.brake_event->cause, BrakeCause::NoFeedback);
    s.c.receiver.brake_event.reset();
    (void)s.tick(quiet);
    (void)s.tick(quiet);  // the fourth cuts again, but the cap would not go down
    EXPECT_FALSE(s.c.receiver.brake_event);
    EXPECT_EQ(logs->count("brake not tightened: the report shows no less getting through, or no higher round trip, "
                          "than the last cut"),
              1u);

    // The receiver is back: recovering, the ring emptied, and with no
    // baseline yet the clean report releases the brake at once.
    (void)s.tick(heard);
    EXPECT_EQ(s.c.receiver.outage.kind, OutageState::Kind::Recovering);
    EXPECT_EQ(s.c.receiver.rtt_window.count(), 1u);
    ASSERT_TRUE(s.c.receiver.brake);
    EXPECT_EQ(s.c.receiver.brake->phase, BrakePhase::Releasing);
}

TEST(ReceiverReports, CutsByLossAndRoundTrip) {
    struct Row {
        const char* name;
        std::vector<ReceiverReport> reports;
        std::optional<BrakeCause> cause;
    };
    const Row rows[] = {
        {"8 % loss in two reports in a row cuts", {fresh(40), fresh(40), fresh(40), fresh(40, 0.08f), fresh(40, 0.08f)},
         BrakeCause::Loss},
        // One report alone, with the estimate over what we send, is a noisy
        // one.
        {"8 % loss in one report does not", {fresh(40), fresh(40), fresh(40), fresh(40, 0.08f)}, std::nullopt},
        {"7.9 % loss alone does not", {fresh(40), fresh(40), fresh(40), fresh(40, 0.079f), fresh(40, 0.079f)},
         std::nullopt},
        {"two reports past the inflation line", {fresh(40), fresh(40), fresh(40), fresh(140), fresh(150)}, BrakeCause::Rtt},
        {"one report past it", {fresh(40), fresh(40), fresh(40), fresh(140)}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Session s;
        for (const auto& r : row.reports) {
            (void)s.tick({.report = r, .estimate_kbps = 1000, .produced_kbps = 100, .egress_kbps = 100});
        }
        ASSERT_EQ(s.c.receiver.brake.has_value(), row.cause.has_value());
        if (!row.cause) continue;
        ASSERT_TRUE(s.c.receiver.brake_event);
        EXPECT_EQ(s.c.receiver.brake_event->cause, *row.cause);
        EXPECT_EQ(s.c.receiver.brake->cap_kbps, 120u);  // a cut under 120 kbps sets 120
    }
}

// A link whose capacity fell under what we send: its queue drops much of it
// and resends hide most of that from the report's loss, so a cut from what
// we sent would stand above the estimate the feedback gives. The cut stays
// under the measured estimate; a sender under the estimate keeps its cut.
TEST(ReceiverReports, ACutAfterACapacityDropStaysUnderTheEstimate) {
    struct Row {
        const char* name;
        // Before the step: the estimate and what we sent, under load or not.
        std::uint32_t before_kbps;
        std::uint32_t before_egress_kbps;
        std::uint32_t estimate_kbps;
        std::uint32_t egress_kbps;
        std::vector<ReceiverReport> reports;
        BrakeCause cause;
        std::uint32_t cap_kbps;
    };
    const std::vector<ReceiverReport> queue = {fresh(300), fresh(310)};
    const std::vector<ReceiverReport> loss = {fresh(300, 0.10f)};
    // Under the estimate the transport does not confirm one report's loss.
    const std::vector<ReceiverReport> sustained = {fresh(300, 0.10f), fresh(300, 0.10f)};
    const Row rows[] = {
        // 0.7 x what we sent, 2030 to 2450, stands over the estimate; the
        // budget, with the floor followed down to the estimate, is 0.9 of it.
        {"a queue on the path, sending over the estimate", 4000, 3500, 1200, 2900, queue, BrakeCause::Rtt, 1080},
        {"loss, sending over the estimate", 4000, 3500, 1200, 2900, loss, BrakeCause::Loss, 1080},
        // 1000 x 0.9 x 0.7 (629 in single precision) is under the estimate: kept.
        {"loss, sending under the estimate", 3000, 1000, 3000, 1000, sustained, BrakeCause::Loss, 629},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Session s;
        // A round-trip baseline, and for a session under load an informative
        // floor at its estimate.
        (void)s.tick({.estimate_kbps = 600, .produced_kbps = row.before_egress_kbps,
                      .egress_kbps = row.before_egress_kbps});
        for (int i = 0; i < 40; ++i) {
            (void)s.tick({.report = i % 5 == 0 ? std::optional(fresh(20)) : std::nullopt,
                          .estimate_kbps = row.before_kbps, .produced_kbps = row.before_egress_kbps,
                          .egress_kbps = row.before_egress_kbps});
        }
        // The step: the estimate falls, and we send on for a second or two.
        for (const auto& r : row.reports) {
            for (int i = 0; i < 4; ++i) {
                (void)s.tick({.estimate_kbps = row.estimate_kbps, .produced_kbps = row.egress_kbps,
                              .egress_kbps = row.egress_kbps});
            }
            (void)s.tick({.report = r, .estimate_kbps = row.estimate_kbps, .produced_kbps = row.egress_kbps,
                          .egress_kbps = row.egress_kbps});
        }
        ASSERT_TRUE(s.c.receiver.brake);
        ASSERT_TRUE(s.c.receiver.brake_event);
        EXPECT_EQ(s.c.receiver.brake_event->cause, row.cause);
        EXPECT_EQ(s.c.receiver.brake->cap_kbps, row.cap_kbps);
        // The evidence is trimmed to the cap, and the encoder's budget is
        // under it.
        EXPECT_LE(s.c.evidence.evidence_kbps(), row.cap_kbps);
        EXPECT_LE(encoder_budget_kbps(s.c), row.cap_kbps);
    }
}

TEST(ReceiverReports, AHiddenPageAsleepAndAWokenPagesFirstWord) {
    log::ScopedCapture logs;
    Session s;
    const TickInput sending{.estimate_kbps = 1000, .produced_kbps = 800, .egress_kbps = 800};
    TickInput heard = sending;
    heard.report = fresh(40);
    (void)s.tick(heard);
    s.c.page.page_hidden = true;
    TickInput quiet = sending;
    quiet.report = silent();
    for (int i = 0; i < 6; ++i) (void)s.tick(quiet);
    EXPECT_EQ(logs->containing("receiver silent while the viewer's page is hidden").size(), 1u);
    EXPECT_FALSE(s.c.receiver.brake);
    EXPECT_EQ(s.c.receiver.outage.kind, OutageState::Kind::None);
    EXPECT_EQ(s.c.receiver.drain_evidence_count, 0u);

    // Back from a hold: a report with most of the interval lost is the
    // woken page's word, and the window stays for the next report.
    s.c.page.page_hidden = false;
    s.c.receiver.hold_wake_left = TickClock::from_ms(4000);
    TickInput woken = sending;
    woken.report = fresh(40, 0.6f);
    (void)s.tick(woken);
    EXPECT_TRUE(s.c.receiver.silent_for.is_zero());
    EXPECT_FALSE(s.c.receiver.brake);
    EXPECT_FALSE(s.c.receiver.hold_wake_left.is_zero());
    EXPECT_TRUE(s.c.receiver.since_real_loss.is_none());  // no loss sample taken
    (void)s.tick(heard);
    EXPECT_TRUE(s.c.receiver.hold_wake_left.is_zero());
}

TEST(ReceiverReports, ALossOfTwoPercentHoldsABrakeAndUnderTwoReleasesIt) {
    Session s;
    s.c.receiver.brake = Brake{std::nullopt, 500, false, true, BrakePhase::Engaged};
    for (int i = 0; i < 5; ++i) {
        (void)s.tick({.report = fresh(40, 0.02f), .estimate_kbps = 1000, .produced_kbps = 100, .egress_kbps = 100});
        ASSERT_TRUE(s.c.receiver.brake);
        EXPECT_EQ(s.c.receiver.brake->phase, BrakePhase::Holding);
    }
    (void)s.tick({.report = fresh(40, 0.019f), .estimate_kbps = 1000, .produced_kbps = 100, .egress_kbps = 100});
    ASSERT_TRUE(s.c.receiver.brake);
    EXPECT_EQ(s.c.receiver.brake->phase, BrakePhase::Releasing);
}

// A path that loses about 5 % of whatever we send (intervals of twenty
// packets: none, one, two or three lost): the brake answers only loss over
// the path's own, so the budget stays near what the estimate allows; a
// capacity drop on that path still cuts at its first report.
TEST(ReceiverReports, APathsOwnLossDoesNotHoldTheBudgetDown) {
    const float pattern[] = {0.05f, 0.0f, 0.1f, 0.05f, 0.0f, 0.05f, 0.15f, 0.0f, 0.05f, 0.1f,
                             0.0f,  0.05f, 0.0f, 0.1f, 0.05f, 0.0f, 0.05f, 0.0f, 0.1f, 0.05f};
    Session s;
    const std::uint32_t estimate = 1400;
    std::size_t low = 0, counted = 0;
    for (int t = 0; t < 300; ++t) {  // a minute
        const std::uint32_t sent = encoder_budget_kbps(s.c);
        TickInput in{.estimate_kbps = estimate, .produced_kbps = sent, .egress_kbps = sent};
        if (t % 5 == 4) in.report = fresh(150, pattern[(t / 5) % 20]);
        (void)s.tick(in);
        if (t >= 150) {
            ++counted;
            if (encoder_budget_kbps(s.c) * 10 < rung_budget(s.c) * 8) ++low;
        }
    }
    EXPECT_LE(low * 5, counted) << low << " of " << counted << " ticks under 0.8 of the budget";

    // A steadier 5 % (intervals of hundreds of packets) is the path's own:
    // once it is known the receiver calls the path clean, so it is no
    // evidence against a rung either.
    Session steady;
    const float around_five[] = {0.05f, 0.04f, 0.06f, 0.05f, 0.045f, 0.055f};
    for (int t = 0; t < 150; ++t) {
        TickInput in{.estimate_kbps = estimate, .produced_kbps = 1000, .egress_kbps = 1000};
        if (t % 5 == 4) in.report = fresh(150, around_five[(t / 5) % 6]);
        (void)steady.tick(in);
    }
    EXPECT_FALSE(receiver_trouble_word(steady.c)) << *receiver_trouble_word(steady.c);
    EXPECT_FALSE(steady.c.receiver.brake);

    // The capacity drops: the transport's feedback takes the estimate under
    // what we send, and the first report of 30 % loss cuts.
    s.c.receiver.brake.reset();
    s.c.receiver.brake_event.reset();
    (void)s.tick({.report = fresh(150, 0.3f), .estimate_kbps = 600, .produced_kbps = 1000, .egress_kbps = 1000});
    ASSERT_TRUE(s.c.receiver.brake);
    EXPECT_EQ(s.c.receiver.brake_event->cause, BrakeCause::Loss);
}

TEST(ReceiverReports, AReleasingBrakeGrowsBackAndEnds) {
    Session s;
    s.c.receiver.brake = Brake{std::nullopt, 500, false, false, BrakePhase::Releasing};
    grow_releasing_brake(s.c);
    ASSERT_TRUE(s.c.receiver.brake);
    EXPECT_EQ(s.c.receiver.brake->cap_kbps, 514u);  // 1.15 ^ 0.2 a tick
    s.c.receiver.brake->cap_kbps = rung_budget(s.c) - 1;
    grow_releasing_brake(s.c);
    EXPECT_FALSE(s.c.receiver.brake);
    ASSERT_TRUE(s.c.receiver.brake_event);
    EXPECT_EQ(s.c.receiver.brake_event->kind, BrakeEventKind::Released);
    EXPECT_EQ(s.c.receiver.brake_event->cause, BrakeCause::Clear);
}

TEST(ReceiverReports, PathStepAcceptedAndRefused) {
    log::ScopedCapture logs;
    {
        Session s;
        for (std::uint32_t rtt : {40u, 41u, 40u, 90u, 92u, 91u}) {
            if (rtt == 90) s.c.receiver.brake = Brake{150, 200, false, false, BrakePhase::Engaged};
            (void)s.tick({.report = fresh(rtt), .estimate_kbps = 1000, .produced_kbps = 100, .egress_kbps = 100});
        }
        EXPECT_EQ(logs->count("path step: the round trip stepped up and lies flat with no loss and no queue of ours, "
                              "which is a longer path, not a queue — the baseline moves to it"),
                  1u);
        EXPECT_EQ(rtt_baseline(s.c), 90u);
        auto held = logs->containing("brake held as silence from here");
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0].field_text("why"), "path_step");
        EXPECT_EQ(logs->count("path step: the round-trip brake was cutting against the path; lifted to the budget the "
                              "live estimate allows, and it releases from there"),
                  1u);
    }
    logs->clear();
    Session s;
    for (std::uint32_t rtt : {40u, 40u, 40u, 90u, 130u, 170u, 171u}) {
        (void)s.tick({.report = fresh(rtt), .estimate_kbps = 1000, .produced_kbps = 100, .egress_kbps = 100});
    }
    auto refused = logs->containing("not read as a longer path");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].field_text("refused"), "spread");
    EXPECT_EQ(logs->find(log::Level::Trace, "path-step watch").size(), 1u);
}

}  // namespace
}  // namespace halvern::core::quality
