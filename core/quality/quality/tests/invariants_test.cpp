#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "base/log/log.hpp"
#include "base/xoshiro.hpp"
#include "core/quality/quality/controller.hpp"

namespace halvern::core::quality {
namespace {

// Random inputs, extremes included, on every tick for a long session: the
// controller stays inside its bounds whatever the peer and the encoder say.
// Once with the lines off, once with every line written.
void random_session(std::uint64_t seed, int ticks) {
    auto rng = base::splitmix64_state(seed);
    const auto pick = [&](std::initializer_list<std::uint32_t> values) {
        return *(values.begin() + base::xoshiro_next(rng) % values.size());
    };
    const auto rate = [&] { return pick({0, 1, 119, 120, 300, 600, 1000, 2500, 9000, UINT32_MAX}); };
    QualityController c(builtin_quality_policy(), 2, QualityChoice{});
    TickClock last = c.tick_clock;
    for (int i = 0; i < ticks; ++i) {
        TickInput in;
        in.has_frame_stats = base::xoshiro_next(rng) % 2 == 0;
        in.frame_qp = static_cast<float>(pick({10, 30, 45, 51}));
        in.max_qp = base::xoshiro_next(rng) % 3 == 0 ? std::optional<float>(51) : std::nullopt;
        if (base::xoshiro_next(rng) % 3 == 0) {
            in.report = ReceiverReport{base::xoshiro_next(rng) % 4 == 0 ? std::nullopt
                                                                        : std::optional(pick({1, 40, 90, 800, 2000, UINT32_MAX})),
                                       base::xoshiro_next(rng) % 4 != 0,
                                       static_cast<float>(pick({0, 1, 2, 8, 50, 100, 250})) / 100.0f, rate()};
        }
        in.estimate_kbps = rate();
        in.queue_age_ms = pick({0, 10, 74, 75, 300, 1000, 5000, UINT32_MAX});
        in.produced_kbps = rate();
        in.egress_kbps = rate();
        in.qp_frames = pick({0, 6, UINT32_MAX});
        in.encoder_floor_kbps = std::max<std::uint32_t>(120, rate());
        in.encode_ms = static_cast<float>(pick({0, 3, 30, 1000}));
        in.spend = static_cast<float>(pick({0, 50, 90, 100, 400})) / 100.0f;
        in.fps = static_cast<float>(pick({1, 8, 15, 30}));
        in.drop = static_cast<float>(pick({0, 10, 30, 100})) / 100.0f;
        if (i % 7 == 0) c.delivery_sample = DeliverySample{static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(i) * 1000};

        const auto moved = quality_tick(c, in);
        ASSERT_LT(c.ladder.rung_index, c.ladder_in_force.size()) << i;
        if (moved) {
            ASSERT_EQ(*moved, current_rung(c));
        }
        ASSERT_GT(c.tick_clock, last);
        last = c.tick_clock;
        ASSERT_GE(encoder_budget_kbps(c), 120u);
        if (c.receiver.brake) {
            ASSERT_GE(c.receiver.brake->cap_kbps, 120u) << i;
        }
        ASSERT_LE(c.receiver.rtt_window.count(), RttRing::kSize);
        ASSERT_LE(c.receiver.path_step_run.count, 4u);
        ASSERT_LE(c.drain.history_count, DrainState::kHistory);
        ASSERT_LE(c.recovery.collapse_backoff, c.policy.reanchor_backoff_max);
        // What the control task takes after a tick.
        c.recovery.pending_reanchor_kbps.reset();
        c.receiver.brake_event.reset();
    }
}

TEST(QualityInvariants, RandomInputsKeepTheControllerInsideItsBounds) {
    random_session(0x51a7, 20000);
    log::ScopedCapture every_line(log::Level::Trace);
    random_session(0xb0b, 2000);
    EXPECT_FALSE(every_line->records().empty());
}

}  // namespace
}  // namespace halvern::core::quality
