// A real session over a bad path: headless Chromium views our whole peer
// on loopback alone, the peer's socket behind the test link shaper, and the
// path changes while the video runs. Random loss with jitter keeps frames
// flowing (no gap of 500 ms), a 3 s blackout holds the session and frames
// come back within 2 s of its end, and after a step down of the capacity
// the estimator's rate, which the encoder follows, comes under the new
// capacity and stays there.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "transport/shaper/profile.hpp"
#include "transport/socket/peer_socket.hpp"
#include "transport/udp/udp_socket.hpp"
#include "transport/webrtc/tests/chromium_viewer.hpp"

namespace halvern::transport::shaper {
namespace {

namespace br = pelago::testing::browser;
namespace fs = std::filesystem;
namespace rt = base::rt;
namespace webrtc = transport::webrtc;
using namespace std::chrono_literals;

constexpr std::uint32_t kStepKbps = 500;
// The most the session's rate control gives the picture below (640 x 360 at
// 30 fps, whatever the estimate).
constexpr std::uint32_t kRungCapKbps = 1050;
// The estimator's decrease after the step takes about 2.5 s here (its first
// reaction comes after some 1.3 s); the rate is checked from 3 s on.
constexpr auto kFollowWithin = std::chrono::seconds(3);

// A picture the encoder spends what it is given on, yet can hold to its
// rate: blocks of changing colour in the lower half (a tenth of them anew each frame) under a box that moves.
capture::CapturedFrame busy_picture(std::uint32_t t, std::uint64_t& noise, std::vector<std::uint32_t>& kept) {
    constexpr std::uint32_t kBlock = 16;
    capture::CapturedFrame f;
    f.width = 640;
    f.height = 360;
    f.capture_ms = t * 33;
    f.data.resize(std::size_t{f.width} * f.height * 4);
    std::vector<std::uint32_t> blocks((f.width / kBlock) * (f.height / 2 / kBlock + 1));
    kept.resize(blocks.size());
    // A tenth of the blocks change from one frame to the next.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        noise = noise * 6364136223846793005ULL + 1442695040888963407ULL;
        blocks[i] = (noise >> 60) < 2 ? static_cast<std::uint32_t>(noise >> 20) : kept[i];
    }
    kept = blocks;
    for (std::uint32_t y = 0; y < f.height; ++y) {
        for (std::uint32_t x = 0; x < f.width; ++x) {
            std::uint8_t* p = &f.data[(std::size_t{y} * f.width + x) * 4];
            if (y >= f.height / 2) {
                const std::uint32_t b = blocks[((y - f.height / 2) / kBlock) * (f.width / kBlock) + x / kBlock];
                p[0] = static_cast<std::uint8_t>(b);
                p[1] = static_cast<std::uint8_t>(b >> 8);
                p[2] = static_cast<std::uint8_t>(b >> 16);
            } else {
                const bool box = x >= (t * 8) % f.width && x < (t * 8) % f.width + 80 && y >= 40 && y < 140;
                p[0] = box ? 240 : static_cast<std::uint8_t>(x);
                p[1] = box ? 200 : static_cast<std::uint8_t>(y);
                p[2] = static_cast<std::uint8_t>((x + y + t) / 4);
            }
            p[3] = 255;
        }
    }
    return f;
}

// The course of the path, one stage after another.
enum class Stage { Connecting, Warm, Step, Settle, Loss, Blackout, Back, Done };

// What the page said last: the longest it went without a new frame since
// it was told to reset, and the frames it decoded.
struct PageReport {
    std::int64_t longest_ms = 0;
    std::uint64_t decoded = 0;
};

std::optional<PageReport> read_report(const std::string& body) {
    std::istringstream in(body);
    PageReport r;
    if (!(in >> r.longest_ms >> r.decoded)) return std::nullopt;
    return r;
}

void serve(const fs::path& browser, int out) {
    auto rig = webrtc::test::ViewerRig::open(out, browser, "shaped_viewer.html", "transport/shaper/tests/data");
    if (!rig) return;
    auto shaper = std::make_shared<LinkShaper>();
    auto& encoder = rig->encoder;

    std::uint32_t frame = 0;
    std::uint64_t noise = 1;
    std::vector<std::uint32_t> blocks;
    std::uint32_t estimate = 0;

    Stage stage = Stage::Connecting;
    auto stage_start = br::Clock::now();
    auto enter = [&](Stage s, LinkProfile profile) {
        if (auto set = shaper->set_profile(std::move(profile)); !set) br::report(out, "error", set.error().display());
        stage = s;
        stage_start = br::Clock::now();
    };
    auto in_stage = [&] { return br::Clock::now() - stage_start; };
    PageReport last{};
    bool reset_gap = false;  // the page's next answer tells it to reset
    std::uint64_t stage_decoded = 0;
    std::uint32_t estimate_before = 0, highest_after = 0;
    std::size_t estimates_after = 0;
    bool in_force_counted = false;
    std::string timeline;  // the estimates after the step, by time
    bool ended = false;

    auto set_up = [&]() -> rt::Awaitable<base::Result<webrtc::PeerHandles>> {
        auto bound = udp::UdpSocket::bind(rig->runtime.executor(), *udp::SocketAddr::parse("127.0.0.1:0"));
        if (!bound) co_return base::fail(bound.error());
        const std::uint16_t port = bound->local_addr()->port;
        auto socket = socket::make_peer_socket(std::move(*bound), shaper);
        if (!socket) co_return base::fail(socket.error());
        webrtc::PeerOptions options;
        options.host_ips = std::vector<webrtc::IpAddr>{*webrtc::IpAddr::parse("127.0.0.1")};
        options.link_shaper = shaper;
        co_return co_await webrtc::start_webrtc_peer(rig->offer(), std::move(*socket), port, {}, std::move(options),
                                                     rig->runtime.blocking());
    };
    auto turn = [&] {
        if (auto& handles = rig->handles) {
            while (auto e = handles->events.try_recv()) {
                if (auto* b = std::get_if<webrtc::event::BandwidthEstimate>(&*e)) {
                    estimate = b->kbps;
                    // The sender follows the estimator, as the session's
                    // rate control does, up to what it gives a 360p rung at
                    // 30 fps at most (its absorb cap): the estimator probes
                    // the clean path far above what this picture is worth.
                    encoder->retarget(std::clamp<std::uint32_t>(estimate, 100, kRungCapKbps), 30);
                    if (stage == Stage::Step) {
                        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(in_stage()).count();
                        timeline += fmt::format("{}{}ms:{}", timeline.empty() ? "" : " ", ms, estimate);
                        if (in_stage() >= kFollowWithin) {
                            ++estimates_after;
                            highest_after = std::max(highest_after, estimate);
                        }
                    }
                }
                // The viewer asks for a keyframe to mend a broken picture.
                if (std::holds_alternative<webrtc::event::KeyframeRequest>(*e)) encoder->request_keyframe();
                if (std::holds_alternative<webrtc::event::PeerEnded>(*e)) ended = true;
            }
            if (rig->frame_due()) rig->send_picture(busy_picture(frame++, noise, blocks));
        }
        // The stages that end by time alone.
        switch (stage) {
            case Stage::Warm:
                // The estimator climbs on the clean path first: for 7 s, and
                // on a loaded machine until it stands clear above the step
                // (the picture sends less while the CPU is short), for at
                // most a minute.
                if ((in_stage() >= 7s && estimate > kStepKbps * 13 / 10) || in_stage() >= 60s) {
                    estimate_before = estimate;
                    enter(Stage::Step, LinkProfile{.egress_rate_kbps = kStepKbps, .egress_queue_ms = 200});
                }
                break;
            case Stage::Step:
                // The estimate in force once the follow window has passed
                // counts too: a settled estimate sends no further event.
                if (in_stage() >= kFollowWithin && !in_force_counted) {
                    in_force_counted = true;
                    ++estimates_after;
                    highest_after = std::max(highest_after, estimate);
                }
                if (in_stage() >= 7s) {
                    const bool followed = estimate_before > kStepKbps * 13 / 10 && estimates_after > 0 &&
                                          highest_after <= kStepKbps * 115 / 100;
                    br::report(out, "step",
                               followed ? "followed"
                                        : fmt::format("estimate {} kbps before; after: {}", estimate_before, timeline));
                    enter(Stage::Settle, LinkProfile{});
                }
                break;
            case Stage::Settle:
                // The picture mends on the clean path before the loss.
                if (in_stage() >= 3s) {
                    enter(Stage::Loss, LinkProfile{.egress_jitter_ms = 20,
                                                   .egress_loss = 0.02,
                                                   .ingress_jitter_ms = 20,
                                                   .ingress_loss = 0.02});
                    stage_decoded = last.decoded;
                    reset_gap = true;
                }
                break;
            case Stage::Loss:
                if (in_stage() >= 8s) {
                    const std::uint64_t frames = last.decoded - stage_decoded;
                    br::report(out, "loss",
                               last.longest_ms < 500 && frames > 8 * 15
                                   ? "frames flowing"
                                   : fmt::format("longest gap {} ms, {} frames", last.longest_ms, frames));
                    enter(Stage::Blackout, LinkProfile{.blackout = true});
                }
                break;
            case Stage::Blackout:
                if (in_stage() >= 3s) {
                    enter(Stage::Back, LinkProfile{});
                    stage_decoded = last.decoded;
                }
                break;
            case Stage::Back:
                if (in_stage() >= 5s) {
                    br::report(out, "blackout", "no frames 5 s after its end");
                    stage = Stage::Done;
                }
                break;
            default: break;
        }
    };
    auto request = [&](const br::Request& r, int fd) {
        if (r.path != "/stats") return false;
        if (auto seen = read_report(r.body)) {
            last = *seen;
            if (stage == Stage::Connecting && last.decoded > 0) enter(Stage::Warm, LinkProfile{});
            if (stage == Stage::Back && last.decoded > stage_decoded + 5) {
                const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(in_stage()).count();
                br::report(out, "blackout",
                           back < 2000 && !ended ? "frames again"
                                                 : fmt::format("frames {} ms after its end{}", back,
                                                               ended ? ", the peer ended" : ""));
                stage = Stage::Done;
            }
        }
        br::respond(fd, 200, "text/plain", stage == Stage::Done ? "done" : reset_gap ? "reset" : "");
        reset_gap = false;
        return true;
    };
    rig->serve(set_up, turn, request);
    br::report(out, "session", ended ? "ended" : "held");
}

TEST(ShapedSession, ChromiumViewsOurPeerThroughLossABlackoutAndACapacityStep) {
    const auto v = webrtc::test::run_chromium_viewer(serve);
    if (v.skipped) GTEST_SKIP() << *v.skipped;
    const std::map<std::string, std::string> expected{
        {"loss", "frames flowing"},
        {"blackout", "frames again"},
        {"step", "followed"},
        {"session", "held"},
    };
    EXPECT_EQ(v.cases, expected);
}

}  // namespace
}  // namespace halvern::transport::shaper
