// The send-pair watch and the DTLS stall report on a scripted session: the
// datagram table is filled as the viewer and the stack would fill it.

#include "transport/webrtc/pair_watch.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "transport/webrtc/tests/scripted_peer.hpp"

namespace halvern::transport::webrtc::test {
namespace {

// The send pair's remote address, and a second remote on which the viewer may talk instead.
const SocketAddr kSend = addr("203.0.113.5:61000");
const SocketAddr kViewerPath = addr("198.51.100.7:4000");

// A hand-built STUN message: a 20-byte header, a 12-byte USERNAME attribute and, when nominating,
// 4 bytes more. The length field leaves out the header, so it is 12 or 16 and has to change with
// the attributes.
std::vector<std::uint8_t> binding(std::uint16_t type, bool nominate = false) {
    std::vector<std::uint8_t> m = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0,
                                   static_cast<std::uint8_t>(nominate ? 16 : 12), 0x21, 0x12, 0xA4, 0x42};
    m.insert(m.end(), 12, 1);
    m.insert(m.end(), {0x00, 0x06, 0, 8, 'o', 'u', 'r', 's', ':', 'v', 'w', 'r'});
    if (nominate) m.insert(m.end(), {0x00, 0x25, 0, 0});
    return m;
}

// Sets up a scripted peer with a send pair and writes traffic straight into its table. The times
// are free, so a row can describe the past without playing it through.
struct Watched {
    explicit Watched(PeerHarness& h) : harness(h), p(h) {
        p.rtc->busy_for = 0;
        // Has to match the part before the colon in binding()'s username, or the viewer's
        // nominations would count as foreign.
        peer().paths.traffic.local_ufrag = "ours";
        peer().paths.send_pair = kSend;
    }
    PeerState& peer() { return *p.state; }
    void in(const SocketAddr& from, std::vector<std::uint8_t> bytes, base::Instant at) {
        (void)account_datagram(peer().paths.traffic, Way::In, std::nullopt, from, bytes, at);
    }
    void out(const SocketAddr& to, std::vector<std::uint8_t> bytes, base::Instant at) {
        (void)account_datagram(peer().paths.traffic, Way::Out, PeerHarness::kLocal, to, bytes, at);
    }
    // The send path answered once, then `checks` went unanswered from `since`.
    void send_path_unanswered(int checks, base::Instant since) {
        // This reply is needed: checks sent to a remote that has not answered yet are not counted
        // as unanswered.
        in(kSend, binding(0x0101), since - 1s);
        // All checks carry the same time, so the first unanswered one is exactly now - `since`
        // old.
        for (int i = 0; i < checks; ++i) out(kSend, binding(0x0001), since);
    }
    // The viewer nominates, answers at `reply_at` and sends DTLS on its path.
    void viewer_talks_on(const SocketAddr& path, base::Instant reply_at, base::Instant dtls_at) {
        // The order of evidence for a path worth moving to: nominated, answering, and carrying the
        // viewer's data. The table below shows a hold when the nomination is left out or the reply
        // is too old.
        in(path, binding(0x0001, true), reply_at);
        in(path, binding(0x0101), reply_at);
        // A first byte of 22 is enough for the table to file this as DTLS.
        in(path, {22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, dtls_at);
    }
    std::expected<void, RtcError> run() { return harness.sim.run(watch_send_pair(peer(), *p.channels, harness.now())); }

    PeerHarness& harness;
    ScriptedPeer p;
};

std::string last_hold(log::CaptureSink& sink) {
    auto lines = sink.containing("send-pair watch: pelago's send pair stands");
    return lines.empty() ? "<none>" : lines.back().field_text("hold");
}

TEST(SendPairWatch, HoldsForEachReasonAndMovesOnlyWhenTheViewerAnswersElsewhere) {
    struct Row {
        const char* name;
        std::function<void(PeerHarness&, Watched&)> fill;
        const char* hold;  // none: a move
    };
    // The send path is dead after three unanswered checks, the first 1.5 s old: two over 10 s, or
    // three over 1.4 s, still hold. A dead path alone does not cause a move. The viewer must also
    // be sending data elsewhere, on a path it nominated and answered on lately: 4 s ago is recent
    // enough, 6 s ago is not.
    const Row rows[] = {
        {"two checks unanswered for 10 s",
         [](PeerHarness& h, Watched& w) { w.send_path_unanswered(2, h.now() - 10s); }, "send_path_answers"},
        {"three, the first 1.4 s ago, in the handshake",
         [](PeerHarness& h, Watched& w) { w.send_path_unanswered(3, h.now() - 1400ms); }, "send_path_answers"},
        {"dead, and no DTLS or media from the viewer",
         [](PeerHarness& h, Watched& w) { w.send_path_unanswered(3, h.now() - 1500ms); }, "no_viewer_data"},
        {"dead, the viewer's DTLS on the send path",
         [](PeerHarness& h, Watched& w) {
             w.send_path_unanswered(3, h.now() - 2s);
             w.in(kSend, {22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, h.now() - 100ms);
         },
         "viewer_on_send_path"},
        {"dead, the viewer answered elsewhere 6 s ago",
         [](PeerHarness& h, Watched& w) {
             w.send_path_unanswered(3, h.now() - 2s);
             w.viewer_talks_on(kViewerPath, h.now() - 6s, h.now() - 100ms);
         },
         "viewer_path_not_answering"},
        {"dead, the viewer talks on a path it did not nominate",
         [](PeerHarness& h, Watched& w) {
             w.send_path_unanswered(3, h.now() - 2s);
             // This path answers and carries data, with 23 as the first byte this time, so the
             // nomination is all that is lacking.
             w.in(kViewerPath, binding(0x0101), h.now() - 1s);
             w.in(kViewerPath, {23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, h.now() - 50ms);
         },
         "viewer_path_not_nominated"},
        {"dead, the viewer answered elsewhere 4 s ago",
         [](PeerHarness& h, Watched& w) {
             w.send_path_unanswered(3, h.now() - 2s);
             w.viewer_talks_on(kViewerPath, h.now() - 4s, h.now() - 100ms);
         },
         nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PeerHarness h;
        // Done before the fill, so that times as far back as 11 s still fall after the start.
        h.sim.advance(60s);
        Watched w(h);
        row.fill(h, w);
        // Opened after the fill, so the lines checked below come from the watch.
        log::ScopedCapture logs;
        ASSERT_TRUE(w.run());
        if (row.hold) {
            EXPECT_EQ(last_hold(logs.sink()), row.hold);
            // A hold must leave the session's candidates alone.
            EXPECT_TRUE(w.p.rtc->invalidated.empty());
        } else {
            EXPECT_EQ(logs->containing("ICE send pair left:").size(), 1u);
            EXPECT_EQ(w.p.rtc->invalidated, (std::vector<SocketAddr>{kSend}));
            EXPECT_EQ(w.peer().paths.withdrawn_remotes, (std::vector<SocketAddr>{kSend}));
            EXPECT_TRUE(w.peer().paths.send_pair_moved_at);
            // Not held as a candidate: named in the warning, withdrawn all the same.
            EXPECT_EQ(logs->containing("send-pair watch: pelago holds no remote candidate").size(), 1u);
            // The table still describes a dead send path, but the move just made turns the next
            // look into a hold.
            h.sim.advance(250ms);
            ASSERT_TRUE(w.run());
            EXPECT_EQ(last_hold(logs.sink()), "moving");
        }
    }
}

TEST(SendPairWatch, AMoveTakesEveryNominatedDeadRemoteButTheViewersAndAsksAKeyframeWhenConnected) {
    PeerHarness h;
    h.sim.advance(60s);
    Watched w(h);
    // Being connected is what makes the move ask for a keyframe, which is read from the event
    // queue below.
    w.peer().link.connected = true;
    const SocketAddr other_dead = addr("192.0.2.9:5000");
    // Both remotes are held as candidates this time, so the warning about a missing one must stay
    // away.
    w.p.rtc->holds = {kSend, other_dead};
    w.send_path_unanswered(3, h.now() - 4s);
    // This remote was nominated and answered 9 s ago, then left three checks unanswered from 5 s
    // ago. It is withdrawn along with the send pair's remote, while the viewer's own path,
    // nominated as well, is spared.
    w.in(other_dead, binding(0x0001, true), h.now() - 9s);
    w.in(other_dead, binding(0x0101), h.now() - 9s);
    for (int i = 0; i < 3; ++i) w.out(other_dead, binding(0x0001), h.now() - 5s);
    w.viewer_talks_on(kViewerPath, h.now() - 1s, h.now() - 10ms);
    log::ScopedCapture logs;
    ASSERT_TRUE(w.run());
    EXPECT_EQ(w.p.rtc->invalidated, (std::vector<SocketAddr>{kSend, other_dead}));
    EXPECT_EQ(logs->containing("ICE send pair left:").back().field_text("withdrawn"), "2");
    EXPECT_EQ(logs->containing("send-pair watch: pelago holds no remote candidate").size(), 0u);
    auto e = w.p.events->try_recv();
    ASSERT_TRUE(e);
    ASSERT_TRUE(std::holds_alternative<event::KeyframeRequest>(*e));
    EXPECT_EQ(std::get<event::KeyframeRequest>(*e).by, KeyframeBy::PairMoved);
}

TEST(SendPairWatch, OffOrWithoutASendPairItNeverRuns) {
    PeerHarness h;
    Watched w(h);
    log::ScopedCapture logs;
    w.peer().send_pair_watch = false;
    ASSERT_TRUE(w.run());
    w.peer().send_pair_watch = true;
    w.peer().paths.send_pair.reset();
    ASSERT_TRUE(w.run());
    // Covers both runs above: switched off, and switched on without a send pair.
    EXPECT_TRUE(logs->records().empty());
    // The same verdict twice logs once.
    w.peer().paths.send_pair = kSend;
    // A reply at this moment keeps the send path alive, so both runs below reach the same hold.
    w.in(kSend, binding(0x0101), h.now());
    ASSERT_TRUE(w.run());
    h.sim.advance(250ms);
    ASSERT_TRUE(w.run());
    EXPECT_EQ(logs->containing("send-pair watch: pelago's send pair stands").size(), 1u);
}

TEST(DtlsStallReport, WarnsAtThreeSecondsThenEveryFive) {
    PeerHarness h;
    Watched w(h);
    w.peer().link.ice_connected_at = h.now();
    log::ScopedCapture logs;
    // The steps add up to 2900, 3000, 7999, 8000 and 13000 ms. The first two reports are thus
    // tried just before they are due and exactly on time.
    const std::pair<base::Duration, std::size_t> steps[] = {{2900ms, 0}, {100ms, 1}, {4999ms, 1}, {1ms, 2}, {5s, 3}};
    for (const auto& [by, reports] : steps) {
        h.sim.advance(by);
        report_dtls_stall(w.peer(), h.now());
        // The prefix is cut short to match both the "stalled" and the "still stalled" lines.
        EXPECT_EQ(logs->containing("DTLS handshake st").size(), reports);
    }
    auto first = logs->containing("DTLS handshake stalled: ICE is connected and DTLS is not up");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].field_text("waited_ms"), "3000");
    // No datagram was recorded in this test, which gives this verdict.
    EXPECT_EQ(first[0].field_text("verdict"), "nothing_from_viewer");
    EXPECT_NE(first[0].field_text("hint"), "");
    // Only the first report carries the hint; in a repeat the field is absent, not empty.
    EXPECT_EQ(logs->containing("DTLS handshake still stalled")[0].field(std::string_view("hint")), nullptr);
}

}  // namespace
}  // namespace halvern::transport::webrtc::test
