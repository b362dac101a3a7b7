// The receive side end to end over the simulated network: the H.264
// packetizer's packets cross a lossy, reordering, duplicating path as real
// RTP datagrams; the receiver records them, asks for what is missing with
// NACKs (real RTCP back over the network), takes the RTX resends and gives
// out frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "base/random.hpp"
#include "media/packet/packetizer.hpp"
#include "media/rtcp/compound.hpp"
#include "media/rtcp/rtcp.hpp"
#include "media/rtp/header.hpp"
#include "media/streams/depack_intake.hpp"
#include "media/streams/tests/rx_path.hpp"
#include "media/testing/simnet.hpp"

namespace pelago::streams {
namespace {

using namespace fixture;

constexpr Ssrc kMain = 1111;
constexpr Ssrc kRtx = 2222;
constexpr Pt kPt = 96;
constexpr Pt kRtxPt = 97;
// Close to the 3000 ticks, 33.3 ms at 90 kHz, by which run() steps the RTP timestamp per frame.
constexpr Duration kFrameInterval = 33ms;

// Frame i: one IDR or non-IDR NAL unit of a size that spans one to five
// packets, its bytes derived from i.
std::vector<std::uint8_t> make_frame(std::size_t i, halvern::base::SeededRandom& random) {
    const std::size_t len = 200 + random.next_u64() % 5000;
    std::vector<std::uint8_t> f{0, 0, 0, 1, static_cast<std::uint8_t>(i % 30 == 0 ? 0x65 : 0x41)};
    // Neighbouring bytes differ by 13 modulo 256, so two zeros never meet and no start code can
    // appear inside the NAL unit.
    for (std::size_t k = 0; k < len; ++k) f.push_back(static_cast<std::uint8_t>(i * 7 + k * 13 + 1));
    return f;
}

std::vector<std::uint8_t> datagram(const RtpHeader& h, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out(12 + payload.size());
    // The buffer has room for the 12-byte header and is cut to the length written, so the payload
    // follows the header directly.
    const std::size_t n = write_rtp_header(h, out, ExtensionMap::empty(), time_base());
    out.resize(n);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The sending end: it packetizes frames, remembers what it sent and answers NACKs with RTX
// packets. With resend off it ignores NACKs, so a lost packet stays lost.
struct Sender {
    std::unique_ptr<Packetizer> packetizer = make_packetizer(Codec::H264);
    std::uint16_t seq = 60'000;  // wraps during the run
    std::uint16_t rtx_seq = 0;
    struct Sent {
        RtpHeader header;
        std::vector<std::uint8_t> payload;
    };
    std::map<std::uint16_t, Sent> sent;
    bool resend = true;
    std::size_t resends = 0;

    std::vector<std::vector<std::uint8_t>> frame(std::span<const std::uint8_t> f, std::uint32_t ts) {
        auto payloads = packetizer->packetize(1200, f).value();
        std::vector<std::vector<std::uint8_t>> out;
        for (std::size_t k = 0; k < payloads.size(); ++k) {
            RtpHeader h;
            h.payload_type = kPt;
            h.sequence_number = seq++;
            h.timestamp = ts;
            h.ssrc = kMain;
            h.marker = k + 1 == payloads.size();
            out.push_back(datagram(h, payloads[k]));
            // Header and payload are kept apart because a resend puts the same payload behind a
            // changed header.
            sent[h.sequence_number] = Sent{h, payloads[k]};
        }
        return out;
    }

    std::vector<std::vector<std::uint8_t>> on_rtcp(std::span<const std::uint8_t> bytes) {
        std::deque<rtcp::Rtcp> packets;
        rtcp::read_rtcp_compound(bytes, packets);
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& p : packets) {
            const auto* nack = std::get_if<rtcp::Nack>(&p);
            if (!nack || !resend) continue;
            for (const auto& e : nack->reports) {
                // k = -1 stands for the pid itself and k from 0 to 15 for mask bit k, so pid 60000
                // with blp 0x0005 asks for 60000, 60001 and 60003. The k >= 0 test also keeps the
                // shift count from being negative.
                for (int k = -1; k < 16; ++k) {
                    if (k >= 0 && (e.blp & (1u << k)) == 0) continue;
                    // The cast wraps as the wire does: the number after 65535 is 0.
                    const auto n = static_cast<std::uint16_t>(e.pid + k + 1);
                    auto it = sent.find(n);
                    if (it == sent.end()) continue;
                    RtpHeader h = it->second.header;
                    // RTX has an SSRC, payload type and sequence of its own; timestamp and marker
                    // stay those of the original. The original number leads the payload, high byte
                    // first: 60001 goes out as 0xEA 0x61.
                    h.ssrc = kRtx;
                    h.payload_type = kRtxPt;
                    h.sequence_number = rtx_seq++;
                    std::vector<std::uint8_t> body{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
                    body.insert(body.end(), it->second.payload.begin(), it->second.payload.end());
                    out.push_back(datagram(h, body));
                    ++resends;
                }
            }
        }
        return out;
    }
};

struct Emitted {
    std::size_t frame;
    bool contiguous;
    Duration latency;  // from the frame's first arrival
};

struct Outcome {
    std::size_t frames_sent = 0;
    std::vector<Emitted> emitted;
    std::size_t resends = 0;
    std::size_t mismatched = 0;
};

// Runs one transfer in simulated time: a pass sends the frame that is due, delivers what has
// arrived at both ends, runs the receiver's timer, collects finished frames and then jumps to the
// next event. wait_limit and wait_frames are the two ways in which waiting for a gap can end.
Outcome run(simnet::Path forward, bool resend, std::optional<Duration> wait_limit, std::size_t wait_frames,
        std::size_t frames = 300) {
    simnet::Network net(7);
    const auto a = net.add_node({{"10.0.0.1", 5000}});
    const auto b = net.add_node({{"10.0.0.2", 5000}});
    net.path(a, b) = forward;
    net.path(b, a) = simnet::Path{};

    // The fixed seed gives every run the same sequence of frame sizes.
    halvern::base::SeededRandom random(11);
    Sender sender;
    sender.resend = resend;
    Receiver receiver(kPt, Codec::H264, kRtxPt);
    // Bound before any packet arrives, or on_rtp() would take the RTX SSRC for another main
    // stream.
    receiver.bind(kMain, kRtx);
    receiver.rig.settings.video_wait_limit = wait_limit;
    receiver.rig.settings.video_wait_frames = wait_frames;
    receiver.rig.now = net.now();

    std::vector<std::vector<std::uint8_t>> originals;
    // Leads from an emitted frame's timestamp back to its index; for 300 frames the last one is
    // 299 * 3000 = 897000, far from wrapping 32 bits.
    std::map<std::uint32_t, std::size_t> by_ts;
    Outcome result;
    Instant next_frame = net.now();
    // The extra five seconds let late resends and waits finish: 300 frames take 9.9 s, so the run
    // ends at 14.9 s.
    const Instant end = net.now() + kFrameInterval * frames + 5s;

    while (net.now() < end) {
        if (originals.size() < frames && net.now() >= next_frame) {
            const std::size_t i = originals.size();
            originals.push_back(make_frame(i, random));
            const auto ts = static_cast<std::uint32_t>(i * 3000);
            by_ts[ts] = i;
            for (auto& d : sender.frame(originals.back(), ts)) net.send(a, d);
            next_frame += kFrameInterval;
        }
        while (auto d = net.receive(b)) receiver.on_rtp(d->bytes, net.now());
        while (auto d = net.receive(a)) {
            for (auto& r : sender.on_rtcp(d->bytes)) net.send(a, r);
        }
        if (auto t = receiver.timeout(); t && *t <= net.now()) {
            for (auto& d : receiver.on_timeout(net.now())) net.send(b, d);
        }
        // on_rtp() moves the rig's clock just when a packet arrives; setting it here lets a wait
        // run out in a pass that brought none.
        receiver.rig.now = net.now();
        // An empty result means nothing is ready; one holding an error fails the test but does not
        // stop the run.
        while (auto f = receiver.rig.pop()) {
            if (!*f) {
                ADD_FAILURE() << (*f).error().error.text();
                continue;
            }
            const MediaData& m = **f;
            const std::size_t i = by_ts.at(static_cast<std::uint32_t>(m.time.ticks()));
            if (*m.data != originals[i]) ++result.mismatched;
            result.emitted.push_back(Emitted{i, m.contiguous, net.now() - m.arrival});
        }

        Instant next = end;
        // After the last frame next_frame falls into the past, and counting it would shrink the
        // steps to 1us.
        if (originals.size() < frames) next = std::min(next, next_frame);
        if (auto t = net.next_arrival()) next = std::min(next, *t);
        if (auto t = receiver.timeout()) next = std::min(next, std::max(*t, net.now() + 1us));
        // Time must move on in each pass: a timer that is still due would otherwise hold the clock
        // in place and the loop would never end.
        net.advance_to(std::max(next, net.now() + 1us));
    }
    result.frames_sent = originals.size();
    result.resends = sender.resends;
    return result;
}

// Frames leave in order, and `contiguous` is true only for a frame that
// directly follows the one before it.
void expect_truthful(const Outcome& r) {
    std::optional<std::size_t> previous;
    for (const auto& e : r.emitted) {
        if (previous) {
            // Strictly greater, so a frame given out twice fails as well.
            ASSERT_GT(e.frame, *previous);
            // The check goes one way: a frame right behind its predecessor may still be marked as
            // not contiguous.
            if (e.contiguous) {
                EXPECT_EQ(e.frame, *previous + 1) << "frame " << e.frame;
            }
        }
        previous = e.frame;
    }
    EXPECT_EQ(r.mismatched, 0u);
}

TEST(ReceiveScenario, NacksAndResendsFillTheGaps) {
    simnet::Path lossy;
    lossy.delay = 30ms;
    lossy.jitter = 8ms;  // reorders
    lossy.loss = 0.08;
    lossy.duplicate = 0.03;
    const Outcome r = run(lossy, true, 2s, 30);
    expect_truthful(r);
    EXPECT_GT(r.resends, 0u);
    // Every frame arrives complete in the end; all but the rare one whose
    // resends were lost too follow their predecessor.
    EXPECT_EQ(r.emitted.size(), r.frames_sent);
    const auto contiguous =
        std::count_if(r.emitted.begin(), r.emitted.end(), [](const Emitted& e) { return e.contiguous; });
    EXPECT_GE(static_cast<std::size_t>(contiguous), r.frames_sent - 3);
    // Half the 2 s wait limit, so no frame was held until its time ran out.
    for (const auto& e : r.emitted) EXPECT_LT(e.latency, 1s) << "frame " << e.frame;
}

TEST(ReceiveScenario, WithoutResendsWaitsEndAtTheWaitLimit) {
    simnet::Path lossy;
    lossy.delay = 20ms;
    lossy.loss = 0.03;
    // The frame limit of 1000 is above the 300 frames sent, so time alone can end a wait.
    const Outcome r = run(lossy, false, 500ms, 1000);
    expect_truthful(r);
    ASSERT_LT(r.emitted.size(), r.frames_sent);  // frames with a lost packet never complete
    Duration longest{};
    for (const auto& e : r.emitted) {
        EXPECT_LE(e.latency, 500ms) << "frame " << e.frame;
        longest = std::max(longest, e.latency);
        if (!e.contiguous) {
            EXPECT_GE(e.latency, 400ms) << "frame " << e.frame;
        }
    }
    EXPECT_GE(longest, 450ms);
}

TEST(ReceiveScenario, WithoutATimeLimitWaitsEndAfterWaitFrames) {
    simnet::Path lossy;
    lossy.delay = 20ms;
    lossy.loss = 0.03;
    const Outcome r = run(lossy, false, std::nullopt, 10);
    expect_truthful(r);
    std::size_t behind_gap = 0;
    for (const auto& e : r.emitted) {
        if (e.contiguous) continue;
        ++behind_gap;
        // Held until ten complete frames queued: about nine frame intervals.
        EXPECT_GE(e.latency, 8 * kFrameInterval) << "frame " << e.frame;
        // The bounds are 264 ms and 396 ms. The room above nine intervals is for frames that lost
        // packets themselves and so do not count towards the ten.
        EXPECT_LE(e.latency, 12 * kFrameInterval) << "frame " << e.frame;
    }
    // Guards against a run without gaps, in which the loop above would check nothing.
    EXPECT_GT(behind_gap, 0u);
}

}  // namespace
}  // namespace pelago::streams
