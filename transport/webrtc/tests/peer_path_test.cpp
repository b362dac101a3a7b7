// The peer's verdict on its path for the session's end report: its stage,
// the kinds of the pair's ends, published only when it changed.

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "media/ice/candidate_line.hpp"
#include "transport/webrtc/peer_paths.hpp"
#include "transport/webrtc/tests/scripted_peer.hpp"

namespace halvern::transport::webrtc::test {
namespace {

pelago::ice::Candidate candidate(const char* line) { return *pelago::ice::read_candidate_line(line); }

TEST(PeerPathVerdict, StagesKindsAndOneLinePerChange) {
    PeerHarness h;
    ScriptedPeer p(h);
    PeerState& peer = *p.state;
    log::ScopedCapture logs;
    publish_peer_path(peer, h.now(), "clock");
    ASSERT_TRUE(peer_path_snapshot(*peer.peer_path));
    EXPECT_EQ(peer_path_snapshot(*peer.peer_path)->stage, "new");
    publish_peer_path(peer, h.now(), "clock");
    EXPECT_EQ(logs->count("peer path published (session_end.detail)"), 1u);

    // A check sent makes it "ice"; a send pair the viewer never signalled is
    // a peer-reflexive one.
    const SocketAddr remote = addr("203.0.113.5:61000");
    (void)account_datagram(peer.paths.traffic, Way::Out, PeerHarness::kLocal, remote, std::vector<std::uint8_t>{0, 1},
                           h.now());
    peer.paths.send_pair = remote;
    publish_peer_path(peer, h.now(), "clock");
    auto path = *peer_path_snapshot(*peer.peer_path);
    EXPECT_EQ(path.stage, "ice");
    EXPECT_EQ(path.pair_remote_kind, "prflx");
    EXPECT_EQ(path.pair_local_kind, "host");

    // ICE up, DTLS not: the verdict's word; a relay send pair names its transport.
    peer.candidates.signalled_candidates.push_back(
        candidate("candidate:1 1 udp 33562623 203.0.113.5 61000 typ relay raddr 0.0.0.0 rport 0"));
    peer.link.ice_connected_at = h.now();
    publish_peer_path(peer, h.now(), "ice_connected");
    path = *peer_path_snapshot(*peer.peer_path);
    EXPECT_EQ(path.stage, "dtls");
    EXPECT_EQ(path.verdict, "nothing_from_viewer");
    EXPECT_EQ(path.pair_remote_kind, "relay");
    EXPECT_EQ(path.relay_transport, "udp");
    EXPECT_EQ(describe_remote_kind(remote, peer.candidates), "relay/udp");
    EXPECT_EQ(describe_remote_kind(addr("10.9.9.9:1"), peer.candidates), "unsignalled");

    // Connected: no verdict, the time DTLS took after ICE.
    h.sim.advance(250ms);
    (void)note_dtls_connected(peer, h.now());
    peer.link.connected = true;
    publish_peer_path(peer, h.now(), "dtls_up");
    path = *peer_path_snapshot(*peer.peer_path);
    EXPECT_EQ(path.stage, "connected");
    EXPECT_FALSE(path.verdict);
    EXPECT_EQ(path.dtls_after_ice_ms, 250u);
    EXPECT_EQ(logs->count("peer path published (session_end.detail)"), 4u);
}

TEST(PeerPathVerdict, ThePairInUsePublishesItsKindAndAMoveCountsAPathChange) {
    PeerHarness h;
    ScriptedPeer p(h);
    PeerState& peer = *p.state;
    peer.candidates.signalled_candidates.push_back(
        candidate("candidate:1 1 udp 33562623 203.0.113.5 61000 typ relay raddr 0.0.0.0 rport 0"));
    peer.candidates.signalled_candidates.push_back(candidate("candidate:2 1 udp 2122260223 10.0.0.1 5000 typ host"));
    log::ScopedCapture logs;
    note_pair_in_use(peer, PeerHarness::kLocal, addr("203.0.113.5:61000"), "first");
    EXPECT_EQ(peer.gauges->path_kind.load(), 1u);
    note_pair_in_use(peer, PeerHarness::kLocal, addr("10.0.0.1:5000"), "changed");
    publish_path_change(peer, "selected_pair");
    EXPECT_EQ(peer.gauges->path_kind.load(), 3u);
    EXPECT_EQ(peer.gauges->path_changes.load(), 1u);
    const auto lines = logs->containing("path kind published for the quality controller");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].field_text("from"), "0");
    EXPECT_EQ(lines[1].field_text("from"), "1");
    note_pair_in_use(peer, PeerHarness::kLocal, addr("198.51.100.9:7"), "changed");
    EXPECT_EQ(peer.gauges->path_kind.load(), 2u);
    EXPECT_EQ(logs->containing("ICE candidate pair in use").back().field_text("remote_kind"), "prflx (not signalled)");
}

}  // namespace
}  // namespace halvern::transport::webrtc::test
