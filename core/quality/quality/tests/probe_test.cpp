#include "core/quality/quality/probe.hpp"

#include <gtest/gtest.h>

#include "core/quality/quality/controller.hpp"

namespace halvern::core::quality {
namespace {

// A controller past its opening, with capacity evidence and media flowing.
struct Probing {
    QualityController c{builtin_quality_policy(), 0, QualityChoice{}};
    Probing() {
        c.probe.probe_opening = false;
        c.evidence.media_flowing = true;
        c.evidence.estimate_measured = true;
        c.evidence.best_estimate_rose = true;
        c.evidence.informative_kbps = 2450;
        c.probe.capacity_evidence_seen = true;
    }
    [[nodiscard]] std::uint32_t own_target() const { return probe_ceiling_kbps(c.policy, price_inputs(c)); }
    // The control task's acceptance of a target.
    void accept(std::uint32_t kbps) {
        c.probe.probe_sent_kbps = kbps;
        c.probe.since_probe_move = TickClock::zero();
    }
    std::optional<std::uint32_t> tick() {
        update_probe_target(c);
        return c.probe.probe_target_request;
    }
};

TEST(ProbeTarget, FirstTargetGoesOutAtOnceWhateverItsSize) {
    Probing p;
    p.c.probe.probe_opening = true;
    EXPECT_EQ(p.tick(), ladder_ceiling_kbps(p.c.policy));
}

TEST(ProbeTarget, ChangesUnderTheShareNeverGoOutOthersAtOnceOnACleanClimbElseAfterASecond) {
    struct Row {
        const char* name;
        std::uint32_t percent_up;
        bool clean;
        std::optional<int> out_on_tick;  // 1 = the first tick after the accepted move
    };
    const Row rows[] = {
        {"small clean", 17, true, std::nullopt},
        {"small not rising", 17, false, std::nullopt},
        {"clean climb", 25, true, 1},
        {"climb after loss", 25, false, 5},
    };
    for (const Row& r : rows) {
        Probing p;
        const std::uint32_t target = p.own_target();
        p.accept(target * 100 / (100 + r.percent_up));
        if (!r.clean) p.c.receiver.since_real_loss = TickClock::zero();
        std::optional<int> out;
        for (int i = 1; i <= 10 && !out; ++i) {
            if (p.tick()) out = i;
        }
        EXPECT_EQ(out, r.out_on_tick) << r.name;
        if (out) {
            EXPECT_EQ(*p.c.probe.probe_target_request, target) << r.name;
        }
    }
}

TEST(ProbeTarget, DrainQuietsAtOnceAndItsEndRestoresTheTargetAtOnce) {
    Probing p;
    const std::uint32_t target = p.own_target();
    p.accept(target);
    EXPECT_EQ(p.tick(), std::nullopt);
    p.c.drain.in_drain = true;
    EXPECT_EQ(p.tick(), 1u);
    EXPECT_EQ(p.c.probe.probe_quiet, "drain");
    p.accept(1);
    EXPECT_EQ(p.tick(), std::nullopt);  // quiet stays quiet
    p.c.drain.in_drain = false;
    EXPECT_EQ(p.tick(), target);
    EXPECT_TRUE(p.c.probe.probe_quiet.empty());
}

TEST(ProbeTarget, AReceiverBrakeQuietsOnlyAThinPath) {
    for (const bool thin : {true, false}) {
        Probing p;
        if (thin) {
            p.c.evidence.informative_kbps = 300;
            p.c.probe.capacity_peak_kbps = 300;
        }
        const std::uint32_t target = p.own_target();
        p.accept(target);
        (void)p.tick();
        ASSERT_EQ(below_top_climb_price(p.c.policy, price_inputs(p.c)), thin);
        p.c.receiver.brake = Brake{std::nullopt, 500, false, true, BrakePhase::Engaged};
        EXPECT_EQ(p.tick(), thin ? std::optional<std::uint32_t>(1) : std::nullopt) << thin;
        EXPECT_EQ(p.c.probe.probe_quiet, thin ? "brake-loss" : "") << thin;
        // A brake of silence alone never quiets.
        p.c.receiver.brake->silence_only = true;
        (void)p.tick();
        EXPECT_TRUE(p.c.probe.probe_quiet.empty());
    }
}

TEST(ProbeTarget, OpeningEndsAfterThreeSecondsOfMediaOrTenWithout) {
    for (const bool media : {true, false}) {
        Probing p;
        p.c.probe.probe_opening = true;
        p.c.evidence.media_flowing = media;
        p.accept(ladder_ceiling_kbps(p.c.policy));
        const int ends_at = media ? 15 : 50;
        for (int i = 1; i < ends_at; ++i) (void)p.tick();
        EXPECT_TRUE(p.c.probe.probe_opening) << media;
        (void)p.tick();
        EXPECT_FALSE(p.c.probe.probe_opening) << media;
    }
}

TEST(ProbeTarget, PathChangeReprobesAtOnceAndAwaitsTheFirstEvidenceAgain) {
    Probing p;
    p.c.evidence.since_reanchor = TickClock::from_ms(60'000);
    const std::uint32_t target = p.own_target();
    p.accept(target);
    (void)p.tick();
    (void)reanchor_with_opening(p.c, ReanchorTrigger::PathChange, 3000, 3000);
    EXPECT_FALSE(p.c.probe.capacity_evidence_seen);
    EXPECT_TRUE(p.c.probe.path_reprobe_pending);
    p.accept(target * 100 / 125);
    EXPECT_TRUE(p.tick());  // the opening's ceiling, at once
    EXPECT_FALSE(p.c.probe.path_reprobe_pending);
}

}  // namespace
}  // namespace halvern::core::quality
