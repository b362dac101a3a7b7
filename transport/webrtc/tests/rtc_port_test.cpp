// The peer's port onto the real media stack, driven on the simulated
// network against the browser-like peer: what the peer's estimator steering
// hands through the port reaches pelago's probe controller and pacer, so a
// session whose encoder sends less than the path carries still probes the
// path and its estimate leaves the opening value.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/log/capture_sink.hpp"
#include "encode/h264_encoder.hpp"
#include "media/rtc/tests/moving_picture.hpp"
#include "media/rtc/tests/peer_receiver.hpp"
#include "media/rtc/tests/two_ends.hpp"
#include "transport/webrtc/rtc_port.hpp"

namespace halvern::transport::webrtc::test {
namespace {

namespace pt = pelago::test;
using namespace std::chrono_literals;

// The estimator's opening value at session creation, and the ladder's
// ceiling the control task hands at the session start.
constexpr double kOpeningBps = 600'000;
constexpr double kCeilingBps = 3'500'000;
constexpr pelago::Pt kH264 = 102;

struct PortEnds {
    PortEnds()
        : t(pt::TwoEndsOptions{.bwe_start_bitrate = kOpeningBps, .through_offer = true}),
          receiver(t.peer, t.rtc(), t.now()),
          port(pelago_rtc_port(t.rtc())) {
        t.peer.media = &receiver;
    }
    PortEnds(const PortEnds&) = delete;
    PortEnds& operator=(const PortEnds&) = delete;

    [[nodiscard]] bool up() {
        if (!t.bring_up()) return false;
        for (const auto& m : t.rtc().session().medias) {
            if (m.kind == pelago::MediaKind::Video) mid = m.mid;
        }
        return mid.has_value();
    }
    // A small moving picture at 30 fps for `d`, written through the port:
    // far less than the path carries, as an idle desktop sends.
    void send_for(pelago::Duration d) {
        if (!encoder) {
            auto built = encode::H264Encoder::build();
            ASSERT_TRUE(built.has_value());
            encoder = std::move(*built);
            encoder->retarget(150, 30);
        }
        const auto until = t.now() + d;
        while (t.now() < until) {
            auto out = encoder->encode(pelago::test::moving_picture(frame));
            ASSERT_TRUE(out.has_value());
            if (*out) {
                ASSERT_TRUE(port->write_media(*mid, kH264, t.now(), pelago::MediaTime(90000 + frame * 3000, 90000),
                                              std::nullopt, (*out)->data));
            }
            ++frame;
            t.poll();
            t.run_for(33ms);
        }
    }
    [[nodiscard]] double estimate() {
        const auto e = t.rtc().session().bwe->current_estimate();
        return e.value_or(0);
    }

    pt::TwoEnds t;
    pt::PeerReceiver receiver;
    std::unique_ptr<PeerRtc> port;
    std::unique_ptr<encode::H264Encoder> encoder;
    std::uint32_t frame = 0;
    std::optional<pelago::Mid> mid;
};

std::vector<std::string> probe_targets(const log::CaptureSink& cap) {
    std::vector<std::string> out;
    for (const auto& r : cap.find("pelago::pacer::leaky", "Probe start")) {
        const std::string config = r.field_text("config");
        const auto at = config.find("target_bitrate: ");
        if (at == std::string::npos) continue;
        const auto from = at + std::string_view("target_bitrate: ").size();
        out.push_back(config.substr(from, config.find(',', from) - from));
    }
    return out;
}

bool has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// The stall seen on loopback: with the ceiling never reaching the stack, its
// probe controller had no desired bitrate, sent no probe, and the estimate
// stayed at the opening value for the whole session.
TEST(RtcPort, TheCeilingMakesTheStackProbeAndTheEstimateLeavesItsOpeningValue) {
    log::ScopedCapture cap(log::Level::Trace);
    PortEnds e;
    ASSERT_TRUE(e.port->has_bandwidth_estimator());
    e.port->set_desired_bitrate(kCeilingBps);
    EXPECT_EQ(e.t.rtc().session().desired_bitrate, kCeilingBps);
    ASSERT_TRUE(e.up());
    e.send_for(3s);

    // The opening probes: 3 and 6 times the opening value, under twice the
    // ceiling.
    const auto targets = probe_targets(*cap.operator->());
    EXPECT_TRUE(has(targets, "1800000")) << testing::PrintToString(targets);
    EXPECT_TRUE(has(targets, "3600000")) << testing::PrintToString(targets);
    // Nothing limits the path, so the probes measure more than the opening
    // value while the encoder itself sends about 150 kbit/s.
    EXPECT_GT(e.estimate(), 2 * kOpeningBps);
    // The estimate the stack reports is its own, never the ceiling.
    ASSERT_TRUE(e.t.rtc().session().estimator->send_target.has_value());
    EXPECT_EQ(*e.t.rtc().session().estimator->send_target, e.estimate());
}

// A re-anchor through the port is a new estimator: it starts at the asked
// value and opens with its own probes, capped at twice the desired bitrate
// in force at its first timeout.
TEST(RtcPort, ANewEstimatorStartsAtItsValueAndProbesAgain) {
    log::ScopedCapture cap(log::Level::Trace);
    PortEnds e;
    e.port->set_desired_bitrate(kCeilingBps);
    ASSERT_TRUE(e.up());
    e.send_for(3s);
    ASSERT_GT(e.estimate(), 2 * kOpeningBps);
    const auto before = probe_targets(*cap.operator->()).size();

    // As the re-anchor does it: the desired bitrate held at half the cap for
    // one timeout, the new estimator, the timeout, the ceiling back.
    e.port->set_desired_bitrate(400'000);
    e.port->new_bandwidth_estimator(800'000);
    ASSERT_TRUE(e.port->handle_input(pelago::Timeout{e.t.now()}));
    e.port->set_desired_bitrate(kCeilingBps);
    EXPECT_EQ(e.estimate(), 800'000);
    e.t.run_for(100ms);
    EXPECT_EQ(e.t.rtc().session().estimator->start_bitrate, 800'000);

    // Its two opening probes come first (exponential ones may follow once
    // they measure more).
    const auto targets = probe_targets(*cap.operator->());
    ASSERT_GE(targets.size(), before + 2) << testing::PrintToString(targets);
    EXPECT_EQ(targets[before], "800000");
    EXPECT_EQ(targets[before + 1], "800000");
}

}  // namespace
}  // namespace halvern::transport::webrtc::test
