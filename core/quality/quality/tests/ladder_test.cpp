#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "core/quality/quality/controller.hpp"

namespace halvern::core::quality {
namespace {

// A session's controller on the built-in policy, starting on the top rung.
struct TopRungSession {
    QualityController c{builtin_quality_policy(), 0, QualityChoice{}};
};

// A receiver that calls the path clean: a baseline, recent reports, no
// loss, no queue.
void clean_receiver(QualityController& c) {
    for (std::uint32_t rtt : {40u, 40u, 40u}) c.receiver.rtt_window.push(rtt);
    c.receiver.feedback_seen = true;
    c.evidence.media_flowing = true;
    c.evidence.feedback_live = true;
}

TEST(Ladder, DescentDwellAndBlinkingArms) {
    // Each case: whether the arm stands on each tick, and the tick of the
    // descent.
    struct Case {
        const char* name;
        std::vector<bool> pattern;  // repeated
        int descends_at;
    };
    const Case cases[] = {
        {"standing arm: ten ticks", {true}, 10},
        // +200 then -100: 1,800 ms after 18 pairs, 2,000 on the next tick.
        {"blinking arm: slower", {true, false}, 37},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TopRungSession s;
        clean_receiver(s.c);
        s.c.evidence.since_loaded = TickClock::zero();
        int moved = 0;
        for (int i = 1; i <= 60 && !moved; ++i) {
            const bool on = k.pattern[static_cast<std::size_t>(i - 1) % k.pattern.size()];
            // A late queue with the receiver's word of loss raises queue_late.
            s.c.receiver.since_real_loss = TickClock::zero();
            s.c.ladder.late_with_settle_ms = on ? 400.0f : 0.0f;
            const TickInput in{.estimate_kbps = 2000, .queue_age_ms = on ? 400u : 0u, .egress_kbps = 100};
            if (quality_tick(s.c, in)) moved = i;
        }
        EXPECT_EQ(moved, k.descends_at);
        EXPECT_EQ(s.c.ladder.rung_index, 1u);
        EXPECT_EQ(s.c.ladder.move_reason, "down");
    }
}

TEST(Ladder, NoClimbAtTheTopAndNoDescentAtTheBottom) {
    TopRungSession s;
    clean_receiver(s.c);
    s.c.ladder.up_dwell = TickClock::from_ms(60000);
    s.c.ladder.climb_target = 0;
    ArmsReading r;
    r.arms.raise(LadderArms::affordable);
    EXPECT_FALSE(run_dwell_and_moves(s.c, {.estimate_kbps = 5000}, r));

    s.c.ladder.rung_index = s.c.ladder_in_force.size() - 1;
    s.c.ladder.up_dwell = TickClock::zero();
    s.c.ladder.down_dwell = TickClock::from_ms(60000);
    ArmsReading down;
    down.arms.raise(LadderArms::queue_late);
    EXPECT_FALSE(run_dwell_and_moves(s.c, {.estimate_kbps = 100}, down));
}

TEST(Ladder, ASilentReceiverHoldsTheUpDwellAndSaysSoOnce) {
    log::ScopedCapture logs;
    TopRungSession s;
    s.c.ladder.rung_index = 2;
    s.c.ladder.up_dwell = TickClock::from_ms(1000);
    s.c.evidence.feedback_live = false;
    ArmsReading r;
    r.arms.raise(LadderArms::affordable);
    r.climb_candidate = 1;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(run_dwell_and_moves(s.c, {.estimate_kbps = 5000}, r));
    EXPECT_EQ(s.c.ladder.up_dwell.ms(), 1000u);
    EXPECT_EQ(logs->count("climb held: the receiver has not reported for an interval while we send, and the estimate "
                          "is not evidence without it"),
              1u);
    // Live again: the dwell grows and the climb comes at up_after_ms.
    s.c.evidence.feedback_live = true;
    int climbed = 0;
    for (int i = 1; i <= 40 && !climbed; ++i) {
        if (run_dwell_and_moves(s.c, {.estimate_kbps = 5000}, r)) climbed = i;
    }
    EXPECT_EQ(climbed, 35);  // 1,000 ms banked, 7,000 ms more
    EXPECT_EQ(s.c.ladder.rung_index, 1u);
    EXPECT_EQ(s.c.ladder.move_reason, "climb");
}

TEST(Ladder, AClimbTargetEarnedEarlyStands) {
    log::ScopedCapture logs;
    TopRungSession s;
    clean_receiver(s.c);
    s.c.ladder.rung_index = 2;
    s.c.ladder.up_dwell = TickClock::from_ms(7800);
    s.c.ladder.climb_target = 1;
    ArmsReading r;
    r.arms.raise(LadderArms::affordable);
    r.encoder_to = 0;
    r.climb_candidate = 0;
    EXPECT_TRUE(run_dwell_and_moves(s.c, {.estimate_kbps = 5000}, r));
    EXPECT_EQ(s.c.ladder.rung_index, 1u);
    auto held = logs->containing("climb held to the rung the whole dwell earned");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].field_text("affordable_now"), "720p@30");
}

TEST(Ladder, ACpuBoundStreakLengthensTheClimbBack) {
    // After n cpu_bound descents from the rung, the climb back to it needs
    // this much up dwell.
    for (const auto& [streak, needed] : {std::pair{1u, 8000u}, std::pair{2u, 16000u}, std::pair{3u, 32000u},
                                         std::pair{4u, 64000u}, std::pair{9u, 64000u}}) {
        TopRungSession s;
        clean_receiver(s.c);
        s.c.ladder.rung_index = 1;
        s.c.ladder.cpu_shed = 0;
        s.c.ladder.cpu_streak = streak;
        s.c.ladder.up_dwell = TickClock::from_ms(needed - 200 - 200);
        ArmsReading r;
        r.arms.raise(LadderArms::affordable);
        r.climb_candidate = 0;
        EXPECT_FALSE(run_dwell_and_moves(s.c, {.estimate_kbps = 5000}, r)) << streak;
        EXPECT_TRUE(run_dwell_and_moves(s.c, {.estimate_kbps = 5000}, r)) << streak;
    }
}

TEST(Ladder, BrakedDescents) {
    struct Row {
        const char* name;
        bool by_loss;
        float produced;
        std::size_t to;  // 0: refused
        const char* line;
    };
    const Row rows[] = {
        {"by loss: one rung", true, 2000, 1,
         "braked descent under loss: the content cannot be priced while the viewer recovers; one rung, as always"},
        {"content fits: refused", false, 100, 0,
         "braked descent refused: this rung's content fits the brake's budget at a comfortable quantiser, so the cut "
         "answers the brake and a keyframe would only spend it"},
        {"content does not fit: straight to the rung it fits", false, 2000, 2,
         "braked descent: the content does not fit the brake's budget here; straight to the rung it fits, one "
         "keyframe"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        log::ScopedCapture logs;
        TopRungSession s;
        clean_receiver(s.c);
        s.c.receiver.brake = Brake{std::nullopt, 1000, false, row.by_loss, BrakePhase::Engaged};
        s.c.ladder.down_dwell = TickClock::from_ms(1800);
        s.c.ladder.qp = 30;
        s.c.ladder.produced_avg_kbps = row.produced;
        ArmsReading r;
        r.arms.raise(LadderArms::braking);
        const bool moved = run_dwell_and_moves(s.c, {.estimate_kbps = 1000}, r);
        EXPECT_EQ(moved, row.to != 0);
        EXPECT_EQ(logs->count(row.line), 1u);
        if (row.to != 0) {
            EXPECT_EQ(s.c.ladder.rung_index, row.to);
            EXPECT_EQ(s.c.ladder.move_reason, "brake");
        } else {
            EXPECT_TRUE(s.c.ladder.down_dwell.is_zero());
        }
    }
}

TEST(LadderArms, MasksKeepArmsDownWithoutTheirEvidence) {
    TopRungSession s;
    s.c.evidence.media_flowing = true;
    s.c.receiver.feedback_seen = true;
    s.c.ladder.growth = 1.5f;
    s.c.ladder.late_ms = 200;
    s.c.ladder.slow_start = true;
    // Pacer only: no evidence from the link (no baseline means "no-baseline",
    // so give the receiver a clean word and a measured estimate long ago).
    for (std::uint32_t rtt : {40u, 40u, 40u}) s.c.receiver.rtt_window.push(rtt);
    ArmsReading r = raise_arms(s.c, {.estimate_kbps = 1000, .queue_age_ms = 200});
    EXPECT_FALSE(r.evidence);
    EXPECT_TRUE(s.c.ladder.pacer_only);
    EXPECT_FALSE(r.arms.has(LadderArms::growing));
    EXPECT_FALSE(r.arms.has(LadderArms::queue_late));
    EXPECT_EQ(write_arms(r.masked), "growing+queue_late");

    // With the receiver's word of loss: queue_late stands, growing stays
    // under the slow-start mask.
    s.c.receiver.since_real_loss = TickClock::zero();
    s.c.ladder.late_with_settle_ms = 200;
    r = raise_arms(s.c, {.estimate_kbps = 1000, .queue_age_ms = 200});
    EXPECT_EQ(r.evidence, "loss");
    EXPECT_EQ(write_arms(r.arms), "queue_late");
    EXPECT_EQ(write_arms(r.masked), "growing");

    // cpu_bound reads this tick's encode time and is never masked.
    r = raise_arms(s.c, {.estimate_kbps = 1000, .encode_ms = 30, .fps = 30});
    EXPECT_TRUE(r.arms.has(LadderArms::cpu_bound));
}

TEST(LadderArms, AMaskFlippingTwiceWithinTheDwellGivesOneDebugLine) {
    log::ScopedCapture logs;
    TopRungSession s;
    s.c.evidence.media_flowing = true;
    for (std::uint32_t rtt : {40u, 40u, 40u}) s.c.receiver.rtt_window.push(rtt);
    const char* on = "our queue is our pacer's: the estimate has not been measured under load and the receiver sees "
                     "no queue on the path — queue_late and growing bank nothing";
    const char* off = "pacer-only mask lifted: our queue counts as the network's again, or there is none";
    // Each row: a late queue or none, ticks of the mask's clock before it.
    struct Row {
        float late;
        int ticks_before;
        const char* line;
        log::Level level;
    };
    const Row rows[] = {
        {200, 0, on, log::Level::Debug},   // the first change: the clock stood at never
        {0, 3, off, log::Level::Trace},    // 600 ms later
        {200, 3, on, log::Level::Trace},   // 1,200 ms
        {0, 4, off, log::Level::Debug},    // 2,000 ms since the debug line
    };
    for (const Row& r : rows) {
        for (int i = 0; i < r.ticks_before; ++i) s.c.ladder.pacer_log.age.advance();
        s.c.ladder.late_ms = r.late;
        logs->clear();
        (void)raise_arms(s.c, {.estimate_kbps = 1000, .queue_age_ms = static_cast<std::uint32_t>(r.late)});
        auto lines = logs->find(r.level, r.line);
        EXPECT_EQ(lines.size(), 1u) << r.line << " after " << r.ticks_before;
    }
}

TEST(LadderArms, ABrakeOnTheRoundTripAloneWaitsForThePathStepVerdict) {
    struct Row {
        std::vector<std::uint32_t> run;
        bool by_loss;
        bool braking;
    };
    const Row rows[] = {
        {{90, 95}, false, false},          // flat: could be a longer path
        {{90, 95, 100, 99}, false, true},  // four reports: no longer waiting
        {{90, 95}, true, true},            // a brake by loss
        {{90, 150, 200}, false, true},     // not flat
        {{}, false, true},
    };
    for (const Row& row : rows) {
        TopRungSession s;
        s.c.receiver.brake = Brake{90, 500, false, row.by_loss, BrakePhase::Engaged};
        for (auto v : row.run) s.c.receiver.path_step_run.push(v);
        const ArmsReading r = raise_arms(s.c, {.estimate_kbps = 1000});
        EXPECT_EQ(r.arms.has(LadderArms::braking), row.braking) << row.run.size();
        EXPECT_EQ(r.masked.has(LadderArms::braking), !row.braking);
    }
}

TEST(LadderArms, ALateReadingForbidsClimbing) {
    // With the built-in factor 4, a reading of 18.75 ms forbids a climb.
    for (const auto& [late, searched] : {std::pair{18.7f, true}, std::pair{18.75f, false}}) {
        TopRungSession s;
        clean_receiver(s.c);
        s.c.ladder.rung_index = 2;
        s.c.ladder.late_ms = late;
        const ArmsReading r = raise_arms(s.c, {.estimate_kbps = 20000});
        EXPECT_EQ(r.link_to.has_value(), searched) << late;
        EXPECT_EQ(r.arms.has(LadderArms::affordable), searched);
    }
}

TEST(Startup, TheQueueRuleNeedsTenSamplesAndAThinDrain) {
    log::ScopedCapture logs;
    TopRungSession s;
    clean_receiver(s.c);
    s.c.evidence.estimate_measured = true;
    s.c.receiver.since_real_loss = TickClock::zero();  // the receiver's word: loss
    for (int i = 1; i <= 5; ++i) {
        const TickInput in{.estimate_kbps = 300, .queue_age_ms = i == 5 ? 1000u : 0u, .egress_kbps = 300};
        startup_bookkeeping(s.c, in);
    }
    EXPECT_EQ(logs->count("startup queue: our queue is at the limit, but there is not yet two seconds of egress to "
                          "price the link from"),
              1u);
    EXPECT_FALSE(s.c.startup.pending_jump);
    for (int i = 6; i <= 10; ++i) startup_bookkeeping(s.c, {.estimate_kbps = 300, .queue_age_ms = 1000, .egress_kbps = 300});
    ASSERT_TRUE(s.c.startup.pending_jump);
    const std::size_t to = *s.c.startup.pending_jump;
    EXPECT_LT(rung_at(s.c, to).max_h, 540u);
    EXPECT_TRUE(startup_pending_jump(s.c, {}));
    EXPECT_EQ(s.c.ladder.move_reason, "startup-queue");
    EXPECT_TRUE(s.c.startup.startup_done);

    // A drain that pays for 540p30 from the top never jumps: not thin, and
    // one step away.
    TopRungSession wide;
    clean_receiver(wide.c);
    wide.c.evidence.estimate_measured = true;
    wide.c.receiver.since_real_loss = TickClock::zero();
    for (int i = 0; i < 10; ++i) startup_bookkeeping(wide.c, {.estimate_kbps = 900, .queue_age_ms = 1000, .egress_kbps = 900});
    EXPECT_FALSE(wide.c.startup.pending_jump);
}

TEST(Startup, TheReceiverRule) {
    struct Row {
        const char* name;
        std::uint64_t trying_ms;
        std::uint32_t peak;
        std::optional<std::string> evidence;
        const char* line;
        bool jumps;
    };
    const Row rows[] = {
        {"not trying", 2800, 400, "loss", "startup decision: none, the encoder was not trying to fill its budget", false},
        {"no peak", 3000, 0, "loss", "startup decision: none, the estimate never moved off its initial value", false},
        {"thin with evidence", 3000, 400, "loss", "startup decision: thin, and the receiver says so; jumping", true},
        {"thin without evidence", 3000, 400, std::nullopt,
         "startup decision: none, the estimate is low but the receiver reports no queue and no loss — a slow start is "
         "not a thin link",
         false},
        {"above the thin line", 3000, 5000, "rtt", "startup decision: none, the link was measured above the thin line",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        log::ScopedCapture logs;
        TopRungSession s;
        s.c.evidence.media_flowing = true;
        s.c.startup.warm = TickClock::from_ms(8000);
        s.c.startup.trying = TickClock::from_ms(row.trying_ms);
        s.c.startup.peak_kbps = row.peak;
        s.c.startup.startup_evidence = row.evidence;
        EXPECT_EQ(startup_receiver_rule(s.c, {}), row.jumps);
        EXPECT_EQ(logs->count(row.line), 1u);
        EXPECT_TRUE(s.c.startup.startup_done);
        if (row.jumps) {
            EXPECT_EQ(s.c.ladder.move_reason, "startup-thin");
        }
    }
}

TEST(Recovery, DivergenceDecidesACleanCollapse) {
    // The anchor is 1,200 kbps (the evidence); 400 is divergent, 401 not.
    // The receiver's last word is clean, but it came before the estimate
    // fell: the collapse waits for a report after the fall.
    const ReceiverReport clean{.rtt_ms = 40, .fresh = true};
    for (const auto& [estimate, decided] : {std::pair{400u, true}, std::pair{401u, false}}) {
        log::ScopedCapture logs;
        TopRungSession s;
        clean_receiver(s.c);
        s.c.evidence.capacity_kbps = 1200;
        TickInput in{.report = clean, .estimate_kbps = estimate, .queue_age_ms = 100};
        run_recovery(s.c, in);
        EXPECT_FALSE(s.c.recovery.pending_reanchor_kbps) << estimate;
        if (decided) {
            EXPECT_EQ(logs->find(log::Level::Debug, "estimate under half the capacity evidence, not treated as a clean "
                                                    "collapse")[0]
                          .field_text("refused"),
                      "unheard");
        }
        in.report.reset();
        run_recovery(s.c, in);
        EXPECT_FALSE(s.c.recovery.pending_reanchor_kbps) << estimate;
        in.report = clean;
        run_recovery(s.c, in);
        EXPECT_EQ(s.c.recovery.pending_reanchor_kbps.has_value(), decided) << estimate;
        if (!decided) continue;
        EXPECT_EQ(*s.c.recovery.pending_reanchor_kbps, 1200u);
        EXPECT_EQ(s.c.recovery.last_reanchor->trigger, ReanchorTrigger::CleanCollapse);
        EXPECT_TRUE(s.c.recovery.collapse_hold);
        EXPECT_EQ(logs->count("clean collapse held: the network's descent arms are masked and the budget comes from "
                              "the capacity evidence until the estimate returns"),
                  1u);
    }
}

TEST(Recovery, TheCleanCollapseSpacingBacksOff) {
    log::ScopedCapture logs;
    TopRungSession s;
    clean_receiver(s.c);
    s.c.evidence.capacity_kbps = 1200;
    std::vector<std::uint64_t> spacings;
    for (int hold = 0; hold < 5; ++hold) {
        // An expired hold: the queue stays above 74 ms.
        s.c.recovery.collapse_hold = CollapseHold{TickClock::from_ms(3800), 300, 1200};
        s.c.evidence.since_reanchor = TickClock::zero();
        run_recovery(s.c, {.estimate_kbps = 1000, .queue_age_ms = 100});
        ASSERT_FALSE(s.c.recovery.collapse_hold);
        spacings.push_back(std::uint64_t{s.c.policy.reanchor_every_ms} << s.c.recovery.collapse_backoff);
    }
    EXPECT_EQ(spacings, (std::vector<std::uint64_t>{20000, 40000, 80000, 80000, 80000}));
    auto released = logs->containing("clean collapse released");
    ASSERT_FALSE(released.empty());
    EXPECT_EQ(released[0].field_text("ended"), "expired");
    EXPECT_EQ(released[0].field_text("next_spacing_s"), "20");
    // A hold that ends recovered returns the spacing to 10 s.
    s.c.recovery.collapse_hold = CollapseHold{TickClock::zero(), 300, 1200};
    run_recovery(s.c, {.estimate_kbps = 1000, .queue_age_ms = 10});
    EXPECT_EQ(s.c.recovery.collapse_backoff, 0u);
}

TEST(Recovery, AnOutageThatEndsWithinReachLiftsTheSilenceBrake) {
    log::ScopedCapture logs;
    TopRungSession s;
    clean_receiver(s.c);
    s.c.evidence.capacity_kbps = 1200;
    s.c.receiver.outage = OutageState{OutageState::Kind::Recovering, TickClock::from_ms(3000)};
    s.c.receiver.brake = Brake{std::nullopt, 300, true, false, BrakePhase::Releasing};
    run_recovery(s.c, {.estimate_kbps = 1000});
    EXPECT_EQ(s.c.receiver.brake->cap_kbps, 900u);
    EXPECT_EQ(s.c.receiver.outage.kind, OutageState::Kind::None);
    EXPECT_FALSE(s.c.recovery.pending_reanchor_kbps);
    EXPECT_EQ(logs->count("outage over without a re-anchor: the estimate is within reach of the evidence"), 1u);
}

TEST(Recovery, ARecoveryThatNeverTurnsCleanIsGivenUp) {
    log::ScopedCapture logs;
    TopRungSession s;
    clean_receiver(s.c);
    s.c.evidence.capacity_kbps = 1200;
    s.c.receiver.since_real_loss = TickClock::zero();  // the receiver keeps reporting loss
    s.c.receiver.outage = OutageState{OutageState::Kind::Recovering, TickClock::from_ms(4800)};
    run_recovery(s.c, {.estimate_kbps = 300, .queue_age_ms = 100});
    EXPECT_EQ(s.c.receiver.outage.kind, OutageState::Kind::Recovering);
    s.c.receiver.outage.back_for = TickClock::from_ms(5000);
    run_recovery(s.c, {.estimate_kbps = 300, .queue_age_ms = 100});
    EXPECT_EQ(s.c.receiver.outage.kind, OutageState::Kind::None);
    auto given_up = logs->find(log::Level::Debug, "outage over without a re-anchor");
    ASSERT_EQ(given_up.size(), 1u);
    EXPECT_EQ(given_up[0].field_text("refused"), "loss");
}

TEST(Recovery, APairFlappingBackIsNotReprobed) {
    log::ScopedCapture logs;
    TopRungSession s;
    clean_receiver(s.c);
    s.c.recovery.since_path_reprobe = TickClock::from_ms(12000);
    s.c.recovery.path_change = PathChangeRecord{80, std::nullopt, {}, 0, PathKind::Relay, PathKind::Host};
    run_recovery(s.c, {.estimate_kbps = 1000});
    EXPECT_FALSE(s.c.recovery.pending_reanchor_kbps);
    EXPECT_FALSE(s.c.recovery.path_change);
    auto lines = logs->containing("media path change not re-probed: the last path re-probe went out too recently");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field_text("since_ms"), "12000");

    // A same-kind pair with a third of the round trip is re-probed on it.
    s.c.recovery.since_path_reprobe = TickClock::none();
    s.c.recovery.path_change = PathChangeRecord{90, 30, {}, 1, PathKind::Host, PathKind::Host};
    run_recovery(s.c, {.estimate_kbps = 1000});
    ASSERT_TRUE(s.c.recovery.pending_reanchor_kbps);
    EXPECT_EQ(s.c.recovery.last_reanchor->trigger, ReanchorTrigger::PathChange);
    EXPECT_TRUE(s.c.recovery.last_reanchor->probe_cap_kbps);
    EXPECT_EQ(logs->containing("re-anchor decided: the media moved to a more direct path")[0].field_text("on"), "rtt");
}

}  // namespace
}  // namespace halvern::core::quality
