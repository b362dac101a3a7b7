// A real session over a bad path: headless Chromium views our whole peer
// on loopback alone, the peer's socket behind the test link shaper, and the
// path changes while the video runs. Random loss with jitter keeps frames
// flowing (no gap of 500 ms), a 3 s blackout holds the session and frames
// come back within 2 s of its end, and after a step down of the capacity
// the estimator's rate, which the encoder follows, comes under the new
// capacity and stays there. And a peer the PC closes while the path is
// frozen reaches the page as its end within a few seconds of the path's
// return.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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

// A test's course along its path: the stage it is in, since when, and the
// shaper's profile set as each stage begins.
template <class S>
struct Course {
    LinkShaper& shaper;
    int out;
    S stage;
    br::Clock::time_point since = br::Clock::now();

    void enter(S next, LinkProfile profile) {
        if (auto set = shaper.set_profile(std::move(profile)); !set) br::report(out, "error", set.error().display());
        stage = next;
        since = br::Clock::now();
    }
    [[nodiscard]] br::Clock::duration in_stage() const { return br::Clock::now() - since; }
};

// Our peer for the page's offer, its socket on loopback behind `shaper`.
rt::Awaitable<base::Result<webrtc::PeerHandles>> shaped_peer(webrtc::test::ViewerRig& rig,
                                                            std::shared_ptr<LinkShaper> shaper) {
    auto bound = udp::UdpSocket::bind(rig.runtime.executor(), *udp::SocketAddr::parse("127.0.0.1:0"));
    if (!bound) co_return base::fail(bound.error());
    const std::uint16_t port = bound->local_addr()->port;
    auto socket = socket::make_peer_socket(std::move(*bound), shaper);
    if (!socket) co_return base::fail(socket.error());
    webrtc::PeerOptions options;
    options.host_ips = std::vector<webrtc::IpAddr>{*webrtc::IpAddr::parse("127.0.0.1")};
    options.link_shaper = shaper;
    co_return co_await webrtc::start_webrtc_peer(rig.offer(), std::move(*socket), port, {}, std::move(options),
                                                 rig.runtime.blocking());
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

    Course<Stage> course{*shaper, out, Stage::Connecting};
    Stage& stage = course.stage;
    auto enter = [&](Stage s, LinkProfile profile) { course.enter(s, std::move(profile)); };
    auto in_stage = [&] { return course.in_stage(); };
    PageReport last{};
    bool reset_gap = false;  // the page's next answer tells it to reset
    std::uint64_t stage_decoded = 0;
    std::uint32_t estimate_before = 0, highest_after = 0;
    std::size_t estimates_after = 0;
    bool in_force_counted = false;
    std::string timeline;  // the estimates after the step, by time
    bool ended = false;

    const auto set_up = [&] { return shaped_peer(*rig, shaper); };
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

// The PC closes the peer while the path is frozen: its orderly close gets
// nothing back and is cut short, the peer ends at once, and the page, whose
// path comes back a second after the freeze began, learns of the end from
// the transport within a few seconds of that.
enum class CloseStage { Connecting, Playing, Frozen, Back, Done };
constexpr auto kFrozenFor = std::chrono::seconds(1);
constexpr auto kToldWithin = std::chrono::seconds(5);

void serve_close(const fs::path& browser, int out) {
    auto rig = webrtc::test::ViewerRig::open(out, browser, "shaped_viewer.html", "transport/shaper/tests/data");
    if (!rig) return;
    auto shaper = std::make_shared<LinkShaper>();
    std::uint32_t frame = 0;
    std::uint64_t noise = 1;
    std::vector<std::uint32_t> blocks;
    Course<CloseStage> course{*shaper, out, CloseStage::Connecting};
    CloseStage& stage = course.stage;
    auto enter = [&](CloseStage s, LinkProfile profile) { course.enter(s, std::move(profile)); };
    auto in_stage = [&] { return course.in_stage(); };
    auto ms = [](br::Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    bool asked = false;
    std::optional<br::Clock::duration> ended_after;  // the peer's end, after the close was asked

    const auto set_up = [&] { return shaped_peer(*rig, shaper); };
    auto turn = [&] {
        if (auto& handles = rig->handles) {
            while (auto e = handles->events.try_recv()) {
                if (std::holds_alternative<webrtc::event::KeyframeRequest>(*e)) rig->encoder->request_keyframe();
                if (std::holds_alternative<webrtc::event::PeerEnded>(*e)) ended_after = in_stage();
            }
            if (rig->frame_due()) rig->send_picture(busy_picture(frame++, noise, blocks));
        }
        switch (stage) {
            case CloseStage::Playing:
                if (in_stage() >= 2s) enter(CloseStage::Frozen, LinkProfile{.blackout = true});
                break;
            case CloseStage::Frozen:
                // The close a moment into the freeze: the viewer hears none of it.
                if (!asked && in_stage() >= 100ms) {
                    asked = true;
                    rig->handles->closer.close_peer();
                }
                if (in_stage() >= kFrozenFor) {
                    br::report(out, "close", ended_after && *ended_after < kFrozenFor
                                                 ? "ended in the freeze"
                                                 : "the peer had not ended when the path came back");
                    enter(CloseStage::Back, LinkProfile{});
                }
                break;
            case CloseStage::Back:
                if (in_stage() >= 25s) {
                    br::report(out, "told", "no words 25 s after the path came back");
                    stage = CloseStage::Done;
                }
                break;
            default: break;
        }
    };
    auto request = [&](const br::Request& r, int fd) {
        if (r.path == "/words" && stage == CloseStage::Back) {
            const auto after = in_stage();
            br::report(out, "told_ms", std::to_string(ms(after)));
            br::report(out, "told",
                       r.body == "the PC closed the connection" && after < kToldWithin
                           ? "within a few seconds"
                           : fmt::format("\"{}\" {} ms after the path came back", r.body, ms(after)));
            stage = CloseStage::Done;
        } else if (r.path == "/words" && stage != CloseStage::Done) {
            br::report(out, "told", fmt::format("\"{}\" before the path came back", r.body));
            stage = CloseStage::Done;
        } else if (r.path != "/stats") {
            return false;
        } else if (auto seen = read_report(r.body); seen && stage == CloseStage::Connecting && seen->decoded > 0) {
            enter(CloseStage::Playing, LinkProfile{});
        }
        br::respond(fd, 200, "text/plain", stage == CloseStage::Done ? "done" : "");
        return true;
    };
    rig->serve(set_up, turn, request);
}

TEST(ShapedSession, APeerClosedInAFrozenPathIsToldToChromiumOnceThePathIsBack) {
    auto v = webrtc::test::run_chromium_viewer(serve_close);
    if (v.skipped) GTEST_SKIP() << *v.skipped;
    if (auto took = v.cases.find("told_ms"); took != v.cases.end()) {
        std::printf("the page's words %s ms after the path came back\n", took->second.c_str());
        v.cases.erase(took);
    }
    const std::map<std::string, std::string> expected{
        {"close", "ended in the freeze"},
        {"told", "within a few seconds"},
    };
    EXPECT_EQ(v.cases, expected);
}

}  // namespace
}  // namespace halvern::transport::shaper
