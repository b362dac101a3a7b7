#include "core/session/session/start_rung.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "core/session/session/tests/fakes.hpp"

namespace halvern::core::session {
namespace {

quality::QualityPolicy policy_with(std::vector<quality::Rung> ladder, std::size_t start, double absorb = 3.5) {
    quality::QualityPolicy p = quality::builtin_quality_policy();
    p.ladder = std::move(ladder);
    p.start_rung_index = static_cast<decltype(p.start_rung_index)>(start);
    p.absorb_ratio = absorb;
    return p;
}

TEST(StartRung, BuiltInPolicyOpensAt720p30) {
    const StartRung s = price_start_rung(quality::builtin_quality_policy(), 46);
    EXPECT_EQ(quality::rung_text(s.rung), "720p@30");
    EXPECT_EQ(s.budget_kbps, 750u);
    EXPECT_EQ(s.desired_kbps, 3500u);
    ASSERT_TRUE(s.qp_ceiling);
    EXPECT_FLOAT_EQ(*s.qp_ceiling, 46.0f);
    EXPECT_FALSE(price_start_rung(quality::builtin_quality_policy(), std::nullopt).qp_ceiling);
}

TEST(StartRung, PricesFollowTheirRungs) {
    struct Case {
        std::vector<quality::Rung> ladder;
        std::size_t start;
        double absorb;
        std::uint32_t budget, desired;
    };
    const Case cases[] = {
        // Taller than 1080 lines: priced as 1920 x 1080 (2073 kbit/s at 30 fps).
        {{{1440, 30}}, 0, 3.5, 1554, 7255},
        {{{2160, 30}}, 0, 3.5, 1554, 7255},
        // 144 lines: 256 x 144, priced from the nearest row (640 x 480).
        {{{144, 30}}, 0, 3.5, static_cast<std::uint32_t>(0.75 * (400.0 * 256 * 144 / (640 * 480))), 600},
        // The budget follows the start rung, the desired rate the first rung.
        {{{720, 30}, {540, 30}, {360, 30}}, 2, 3.5, static_cast<std::uint32_t>(0.75 * (400.0 * 640 * 360 / (640 * 480))),
         3500},
        // The desired rate is held within 600 and 12000.
        {{{720, 30}}, 0, 0.5, 750, 600},
        {{{720, 30}}, 0, 20.0, 750, 12000},
    };
    for (const Case& c : cases) {
        const StartRung s = price_start_rung(policy_with(c.ladder, c.start, c.absorb), 46);
        EXPECT_EQ(s.rung, c.ladder[c.start]);
        EXPECT_EQ(s.budget_kbps, c.budget) << quality::rung_text(c.ladder[c.start]);
        EXPECT_EQ(s.desired_kbps, c.desired) << quality::rung_text(c.ladder[c.start]);
    }
}

TEST(StartRung, SetsTheRecordOffersTheBitrateAndWarnsOnceWhenRefused) {
    log::ScopedCapture logs;
    testing::QuietEncoder encoder;
    {
        capture::PipelineControls record;
        auto [tx, rx] = base::rt::channel<transport::webrtc::PeerControl>(transport::webrtc::kPeerControlCapacity);
        (void)set_start_rung(quality::builtin_quality_policy(), encoder, record, tx, "s1");
        EXPECT_EQ(record.rung_height_bound.load(), 720u);
        EXPECT_EQ(record.rung_frame_rate.load(), 30u);
        EXPECT_EQ(record.budget_kbps.load(), 750u);
        auto sent = rx.try_recv();
        ASSERT_TRUE(sent);
        EXPECT_EQ(std::get<transport::webrtc::control::SetBitrate>(*sent).kbps, 3500u);
        auto line = logs->find(log::Level::Debug, "session pipeline starting at the top of the ladder");
        ASSERT_EQ(line.size(), 1u);
        EXPECT_EQ(line[0].field_text("rung"), "720p@30");
        EXPECT_EQ(line[0].field_text("qp_ceiling"), "46");
        EXPECT_EQ(line[0].field_text("desired_kbps"), "3500");
    }
    // A full queue: the warning, no wait, and the start goes on.
    capture::PipelineControls record;
    auto [tx, rx] = base::rt::channel<transport::webrtc::PeerControl>(1);
    ASSERT_TRUE(tx.try_send(transport::webrtc::control::SetBitrate{1}));
    (void)set_start_rung(quality::builtin_quality_policy(), encoder, record, tx, "s2");
    auto warned = logs->find(log::Level::Warn, "bwe probe target not set at session start: full");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("desired_kbps"), "3500");
    EXPECT_EQ(record.budget_kbps.load(), 750u);
}

}  // namespace
}  // namespace halvern::core::session
