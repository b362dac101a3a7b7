// The whole peer against a browser-like viewer behind a host's socket: the
// set-up's answer, the connection and its data channels, every way the
// peer ends, a lost and restored path, and datagrams from strangers.

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "transport/webrtc/peer_paths.hpp"
#include "transport/webrtc/sdp_reading.hpp"
#include "transport/webrtc/tests/peer_harness.hpp"

namespace halvern::transport::webrtc::test {
namespace {

bool viewer_got(BrowserPeer& viewer, std::string_view label, std::string_view text) {
    auto* c = viewer.channel(label);
    if (!c) return false;
    for (const auto& [at, t] : c->received) {
        if (t == text) return true;
    }
    return false;
}

bool path_restored(PeerHarness& h) {
    for (const auto& e : h.events()) {
        const auto* k = std::get_if<event::KeyframeRequest>(&e);
        if (k && k->by == KeyframeBy::PathRestored) return true;
    }
    return false;
}

std::vector<std::string> input_texts(std::vector<PeerEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (const auto* d = std::get_if<event::InputData>(&e)) out.emplace_back(d->data.begin(), d->data.end());
    }
    return out;
}

TEST(PeerTask, ConnectsAndCarriesBothChannels) {
    log::ScopedCapture logs(log::Level::Debug);
    PeerHarness h;
    ASSERT_TRUE(h.start()) << h.setup_error;
    // Only H.264 is answered, whatever else the offer lists.
    EXPECT_EQ(h.handles->answer.find("VP8"), std::string::npos);
    EXPECT_NE(h.handles->answer.find("H264/90000"), std::string::npos);
    EXPECT_EQ(h.book.holders(), 1u);

    ASSERT_TRUE(h.run_until([&] { return h.connected_with_input(); }, 10s));
    EXPECT_EQ(logs->count("webrtc connected: ICE and DTLS are up; media flows from here"), 1u);
    EXPECT_EQ(logs->count("data channel open: cursor"), 1u);

    // Both channels reach the session the same way.
    ASSERT_TRUE(h.viewer.send(h.now(), "input", R"({"t":"key"})"));
    ASSERT_TRUE(h.viewer.send(h.now(), "cursor", "hb"));
    ASSERT_TRUE(h.run_until([&] { return input_texts(h.events()).size() == 2; }, 2s));
    auto texts = input_texts(h.events());
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"hb", R"({"t":"key"})"}));

    // And the session's messages reach the viewer.
    ASSERT_TRUE(h.handles->control.try_send(control::Reliable{{"status"}}));
    ASSERT_TRUE(h.handles->control.try_send(control::CursorMessage{"beat"}));
    ASSERT_TRUE(h.run_until([&] { return viewer_got(h.viewer, "input", "status") && viewer_got(h.viewer, "cursor", "beat"); }, 2s));
    EXPECT_GT(h.handles->gauges->bytes_sent.load(), 0u);
    EXPECT_EQ(h.handles->gauges->socket_bytes_total.load(), h.handles->gauges->bytes_sent.load());

    // The session's end: the close handle.
    h.handles->closer.close_peer();
    ASSERT_TRUE(h.run_until([&] { return h.ended().has_value(); }, 1s));
    EXPECT_EQ(*h.ended(), PeerEnd::Closed);
    EXPECT_TRUE(h.wire->closed);
    EXPECT_EQ(h.book.holders(), 0u);
    EXPECT_EQ(logs->count("peer closing on the orchestrator's word"), 1u);
    EXPECT_EQ(logs->count("peer paths over the session"), 1u);
    auto path = peer_path_snapshot(*h.handles->peer_path);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->stage, "connected");
}

std::string field(const log::Record& r, std::string_view name) {
    const auto* v = r.field(name);
    return v ? log::field_text(*v) : "<absent>";
}

// Every way the orchestrator's side ends a connected peer.
TEST(PeerTask, ClosedOnTheOrchestratorsWord) {
    struct Row {
        const char* why;
        std::function<void(PeerHandles&)> act;
    } rows[] = {
        {"asked", [](PeerHandles& p) { p.closer.close_peer(); }},
        {"closer_dropped", [](PeerHandles& p) { p.closer = PeerCloser{}; }},
        {"control_channel_closed", [](PeerHandles& p) { auto gone = std::move(p.control); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        log::ScopedCapture logs(log::Level::Debug);
        PeerHarness h;
        ASSERT_TRUE(h.start()) << h.setup_error;
        ASSERT_TRUE(h.run_until([&] { return h.connected_with_input(); }, 10s));
        row.act(*h.handles);
        ASSERT_TRUE(h.run_until([&] { return h.ended().has_value(); }, 1s));
        EXPECT_EQ(*h.ended(), PeerEnd::Closed);
        auto lines = logs->find("halvern_transport::webrtc", "peer closing on the orchestrator's word");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(field(lines[0], "why"), row.why);
        auto ended = logs->find("halvern_transport::webrtc", "webrtc peer loop ended");
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(field(ended[0], "reason"), "peer_closed");
        EXPECT_EQ(h.book.holders(), 0u);
        // The viewer was told by the transport itself: its association
        // shut down in full, then the DTLS close alert.
        EXPECT_EQ(h.viewer.lost, std::optional(pelago::sctp::LostReason::ShutdownComplete));
        EXPECT_TRUE(h.viewer.peer_closed);
        auto told = logs->find("halvern_transport::webrtc",
                               "peer closed: the viewer was told by the transport (SCTP ended, DTLS close alert sent)");
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(field(told[0], "cut_short"), "false");
        // A viewer that answered is told nothing more: the socket goes with the peer.
        EXPECT_EQ(field(told[0], "answered_for_ms"), "0");
        EXPECT_TRUE(h.wire->closed);
    }
}

// A viewer that no longer answers holds the close for a moment only: past
// its wait the association is aborted and the close alert sent, and the
// peer ends, saying that its close was cut short with nothing back. Once
// the viewer's path is back, its next datagrams are answered with the end:
// it learns of it from the PC's own ABORT and close alert.
TEST(PeerTask, ASilentViewerHoldsTheOrchestratorsCloseForAMomentOnlyAndLearnsOfItOnceBack) {
    log::ScopedCapture logs(log::Level::Debug);
    PeerHarness h;
    ASSERT_TRUE(h.start()) << h.setup_error;
    ASSERT_TRUE(h.run_until([&] { return h.connected_with_input(); }, 10s));
    h.viewer_down = true;
    const auto closed_at = h.now();
    h.handles->closer.close_peer();
    ASSERT_TRUE(h.run_until([&] { return h.ended().has_value(); }, 2s));
    EXPECT_EQ(*h.ended(), PeerEnd::Closed);
    EXPECT_LT(h.now() - closed_at, 1s);
    EXPECT_EQ(h.book.holders(), 0u);
    EXPECT_TRUE(logs->find("halvern_transport::webrtc",
                           "peer closed: the viewer was told by the transport (SCTP ended, DTLS close alert sent)")
                    .empty());
    auto cut = logs->find("halvern_transport::webrtc",
                          "peer closed: the close was cut short with nothing back from the viewer (SCTP aborted, "
                          "DTLS close alert sent into a silent path)");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(field(cut[0], "cut_short"), "true");
    EXPECT_EQ(field(cut[0], "datagrams"), "0");
    EXPECT_FALSE(h.viewer.lost);
    EXPECT_FALSE(h.viewer.peer_closed);

    // A second later the path is back: the viewer hears of the end at its
    // next datagram, long before its own checks would give up the path.
    h.run_for(1s);
    h.viewer_down = false;
    const auto back_at = h.now();
    ASSERT_TRUE(h.run_until([&] { return h.viewer.lost.has_value() && h.viewer.peer_closed; }, 10s));
    EXPECT_EQ(h.viewer.lost, std::optional(pelago::sctp::LostReason::AbortedByPeer));
    EXPECT_LT(h.now() - back_at, 3s);
    // The farewell ends by itself, and a host's socket is closed then.
    EXPECT_FALSE(h.wire->closed);
    h.run_for(Farewell::kAnswerFor);
    EXPECT_TRUE(h.wire->closed);
    auto answered = logs->find("halvern_transport::webrtc",
                               "after the close cut short: the viewer's datagrams were answered with the close's last "
                               "words (SCTP abort, DTLS close alert)");
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(field(answered[0], "viewer"), PeerHarness::kViewer.to_string());
    EXPECT_NE(field(answered[0], "answers"), "0");
}

TEST(PeerTask, AnOfferThatDoesNotParseLeavesNoPeer) {
    PeerHarness h;
    auto made = h.start("v=0\r\nthis is no offer\r\n");
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().display().starts_with("parse SDP offer: ")) << made.error().display();
    EXPECT_EQ(h.book.holders(), 0u);
    EXPECT_TRUE(h.wire->sent.empty());
}

// Consent lost: only STUN leaves, the grace window runs and the session
// stays up; the viewer's ICE restart through a re-offer brings the path
// back and asks for a keyframe.
TEST(PeerTask, ConsentLossOpensTheGraceWindowAndARestartRestoresThePath) {
    log::ScopedCapture logs(log::Level::Debug);
    // Longer than ICE takes to give up the pair's consent.
    PeerHarnessOptions o;
    o.grace_visible = 90s;
    PeerHarness h(std::move(o));
    ASSERT_TRUE(h.start()) << h.setup_error;
    ASSERT_TRUE(h.run_until([&] { return h.connected_with_input(); }, 10s));

    h.viewer_down = true;
    ASSERT_TRUE(h.run_until([&] { return h.count<event::IceLost>() == 1; }, 60s));
    EXPECT_EQ(logs->count("ICE lost the path: the session stays up for grace_s for the viewer to restart ICE (the "
                          "hidden page's window when page_hidden=true); media keeps going to the last path meanwhile; "
                          "releasing held input"),
              1u);
    // The path stays the session's until consent is lost; from then on,
    // whatever the session writes, only STUN leaves.
    ASSERT_TRUE(h.run_until([&] { return !logs->containing("ICE consent lost, no send address").empty(); }, 60s));
    EXPECT_FALSE(h.ended());
    ASSERT_TRUE(h.handles->control.try_send(control::Reliable{{"while lost"}}));
    h.wire->sent.clear();
    std::vector<std::uint8_t> first_bytes;
    for (int i = 0; i < 100; ++i) {
        h.sim.advance(20ms);
        for (const auto& [to, bytes] : h.wire->sent) {
            first_bytes.push_back(bytes.empty() ? 0 : bytes[0]);
        }
        h.wire->sent.clear();
    }
    for (auto b : first_bytes) EXPECT_LT(b, 2) << "a datagram other than STUN left after consent was lost";
    EXPECT_FALSE(h.ended());

    // The viewer restarts ICE with a re-offer.
    h.viewer_down = false;
    h.viewer.ice.restart();
    auto queued = forward_viewer_signal(h.handles->signals, "s1", ViewerSignal{ViewerSignal::Offer{viewer_offer(h.viewer)}});
    ASSERT_FALSE(queued);
    ASSERT_TRUE(h.run_until([&] { return h.count<event::Answer>() == 1; }, 1s));
    for (const auto& e : h.events()) {
        if (const auto* a = std::get_if<event::Answer>(&e)) {
            ASSERT_TRUE(h.take_answer(a->sdp));
        }
    }
    ASSERT_TRUE(h.run_until(
        [&] { return path_restored(h); },
        10s));
    auto restored = logs->find("halvern_transport::webrtc",
                               "ICE path restored; asking the encoder for a keyframe so the picture resyncs on it");
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(field(restored[0], "restarted"), "true");
    ASSERT_TRUE(h.run_until([&] { return viewer_got(h.viewer, "input", "while lost"); }, 5s));
    EXPECT_FALSE(h.ended());
}

// An ICE restart while connected: the re-offer is answered, and the
// channels go on over the new credentials.
TEST(PeerTask, ARestartWhileConnectedKeepsTheSessionGoing) {
    PeerHarness h;
    ASSERT_TRUE(h.start()) << h.setup_error;
    ASSERT_TRUE(h.run_until([&] { return h.connected_with_input(); }, 10s));
    const std::string first_answer = h.handles->answer;
    h.viewer.ice.restart();
    ASSERT_FALSE(forward_viewer_signal(h.handles->signals, "s1", ViewerSignal{ViewerSignal::Offer{viewer_offer(h.viewer)}}));
    ASSERT_TRUE(h.run_until([&] { return h.count<event::Answer>() == 1; }, 1s));
    for (const auto& e : h.events()) {
        if (const auto* a = std::get_if<event::Answer>(&e)) {
            EXPECT_NE(sdp_ice_ufrag(a->sdp), sdp_ice_ufrag(first_answer));
            ASSERT_TRUE(h.take_answer(a->sdp));
        }
    }
    EXPECT_EQ(h.handles->signal_counters->taken.load(), 1u);
    h.run_for(2s);
    ASSERT_TRUE(h.viewer.send(h.now(), "input", "after restart"));
    ASSERT_TRUE(h.run_until([&] { return input_texts(h.events()).size() == 1; }, 5s));
    ASSERT_TRUE(h.handles->control.try_send(control::Reliable{{"back"}}));
    ASSERT_TRUE(h.run_until([&] { return viewer_got(h.viewer, "input", "back"); }, 5s));
    EXPECT_FALSE(h.ended());
    EXPECT_EQ(h.count<event::IceLost>(), 0u);
}

// A window whose deadline passes ends the peer even while datagrams keep
// coming from the viewer's address.
TEST(PeerTask, GraceExpiryEndsThePeerWhileDatagramsFlow) {
    log::ScopedCapture logs(log::Level::Info);
    PeerHarnessOptions o;
    o.grace_visible = 3s;
    PeerHarness h(std::move(o));
    ASSERT_TRUE(h.start()) << h.setup_error;
    ASSERT_TRUE(h.run_until([&] { return h.connected_with_input(); }, 10s));
    h.viewer_down = true;
    ASSERT_TRUE(h.run_until([&] { return h.count<event::IceLost>() == 1; }, 60s));
    const auto lost_at = h.now();
    while (!h.ended() && h.now() - lost_at < 10s) {
        h.deliver(PeerHarness::kViewer, {0xFF, 1, 2});
        h.run_for(50ms);
    }
    ASSERT_TRUE(h.ended());
    EXPECT_EQ(*h.ended(), PeerEnd::IceTimeout);
    EXPECT_GE(h.now() - lost_at, 3s);
    EXPECT_LT(h.now() - lost_at, 3s + 100ms);
    auto ended = logs->find("halvern_transport::webrtc", "webrtc peer loop ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(field(ended[0], "reason"), "ice_timeout");
}

// DTLS from a stranger, and bytes of no known kind, end nothing.
TEST(PeerTask, ForgedDtlsAndJunkEndNothing) {
    log::ScopedCapture logs(log::Level::Trace);
    PeerHarness h;
    ASSERT_TRUE(h.start()) << h.setup_error;
    ASSERT_TRUE(h.run_until([&] { return h.viewer.dtls_started; }, 5s));
    const auto stranger = addr("10.0.0.66:4444");
    h.deliver(stranger, std::vector<std::uint8_t>(60, 22));
    h.deliver(stranger, {0xFF, 0xFF});
    h.deliver(PeerHarness::kViewer, {});
    ASSERT_TRUE(h.run_until([&] { return h.connected_with_input(); }, 10s));
    h.deliver(stranger, std::vector<std::uint8_t>(60, 22));
    h.run_for(100ms);
    EXPECT_FALSE(logs->containing("Drop DTLS datagram from unknown source").empty());
    EXPECT_GE(logs->containing("skip datagram: ").size(), 2u);
    ASSERT_TRUE(h.viewer.send(h.now(), "input", "still here"));
    ASSERT_TRUE(h.run_until([&] { return input_texts(h.events()).size() == 1; }, 2s));
    EXPECT_FALSE(h.ended());
}

// A socket that fails every receive is warned about once, not once a
// turn, and ends nothing.
TEST(PeerTask, ASocketFailingEveryReceiveIsWarnedOnceAndEndsNothing) {
    log::ScopedCapture logs(log::Level::Warn);
    PeerHarness h;
    ASSERT_TRUE(h.start()) << h.setup_error;
    ASSERT_TRUE(h.run_until([&] { return h.connected_with_input(); }, 10s));
    // After each failure the socket waits for the next timer wake, so the
    // failures are taken one a wake, and the warning comes once.
    for (int i = 0; i < 20; ++i) h.deliver_error("Connection refused");
    h.run_for(500ms);
    EXPECT_EQ(logs->containing("udp recv: Connection refused").size(), 1u);
    ASSERT_TRUE(h.viewer.send(h.now(), "input", "after"));
    ASSERT_TRUE(h.run_until([&] { return input_texts(h.events()).size() == 1; }, 20s));
    EXPECT_FALSE(h.ended());
}

// The once-a-second summary, and the gauges it leaves.
TEST(PeerTask, TheTrafficSummaryComesOnceASecond) {
    log::ScopedCapture logs(log::Level::Info);
    PeerHarness h;
    ASSERT_TRUE(h.start()) << h.setup_error;
    ASSERT_TRUE(h.run_until([&] { return h.connected_with_input(); }, 10s));
    logs->clear();
    h.run_for(3s + 500ms);
    auto lines = logs->find("halvern_transport::webrtc", "egress");
    EXPECT_GE(lines.size(), 3u);
    EXPECT_LE(lines.size(), 4u);
    for (const auto& l : lines) {
        for (const char* name : {"turns_per_s", "packets_per_s", "egress_kbps", "woke", "timer_late"}) {
            EXPECT_NE(l.field(name), nullptr) << name;
        }
    }
}

// A reader that stops taking events stalls the peer at 64; nothing is lost
// once it reads again.
TEST(PeerTask, SixtyFourUnreadEventsSuspendThePeer) {
    PeerHarness h;
    ASSERT_TRUE(h.start()) << h.setup_error;
    ASSERT_TRUE(h.run_until([&] { return h.connected_with_input(); }, 10s));
    (void)h.events();
    constexpr int kMessages = 100;
    for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(h.viewer.send(h.now(), "input", fmt::format("m{}", i)));
    // Without reading: the channel fills, then the peer waits.
    for (int i = 0; i < 50; ++i) {
        h.pump();
        h.sim.advance(10ms);
    }
    EXPECT_EQ(h.handles->events.len(), kPeerEventCapacity);
    ASSERT_TRUE(h.run_until([&] { return input_texts(h.events()).size() == kMessages; }, 5s));
    auto texts = input_texts(h.events());
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(texts[static_cast<std::size_t>(i)], fmt::format("m{}", i));
}

// The last event waits for room, but the socket, the session and the timer
// hold are let go first: a session that never reads keeps none of them.
TEST(PeerTask, TheEndReleasesTheSocketAndTheHoldBeforeItWaitsToReport) {
    log::ScopedCapture logs(log::Level::Info);
    PeerHarness h;
    ASSERT_TRUE(h.start()) << h.setup_error;
    ASSERT_TRUE(h.run_until([&] { return h.connected_with_input(); }, 10s));
    // 64 events nobody reads.
    for (int i = 0; i < 80; ++i) ASSERT_TRUE(h.viewer.send(h.now(), "input", "x"));
    for (int i = 0; i < 50; ++i) {
        h.pump();
        h.sim.advance(10ms);
    }
    ASSERT_EQ(h.handles->events.len(), kPeerEventCapacity);
    // The events are taken off the peer only after it has been closed; until
    // then it waits on its full channel, so the close comes by the handle.
    h.handles->closer.close_peer();
    h.sim.run_until_idle();
    h.pump();
    EXPECT_FALSE(h.wire->dropped);
    std::size_t taken = 0;
    while (h.handles->events.try_recv()) {
        ++taken;
        // The close goes on with the viewer's answers to it.
        h.pump();
        if (h.wire->dropped) break;
    }
    ASSERT_TRUE(h.wire->dropped);
    EXPECT_EQ(h.book.holders(), 0u);
    // Its end is still waiting for room, holding nothing of the above.
    EXPECT_EQ(logs->count("webrtc peer loop ended"), 1u);
    EXPECT_EQ(h.handles->events.len(), kPeerEventCapacity);
    EXPECT_GT(taken, 0u);
}

EncodedFrame frame(bool keyframe, std::size_t bytes, std::uint64_t capture_ms) {
    EncodedFrame f;
    f.data.assign(bytes, 0);
    // An Annex B start code and an IDR or non-IDR slice header byte.
    f.data[2] = 0;
    f.data[3] = 1;
    if (bytes > 4) f.data[4] = keyframe ? 0x65 : 0x41;
    f.keyframe = keyframe;
    f.capture_ms = capture_ms;
    return f;
}

// The encode thread's hand-over, as it does it: the gauge raised first.
bool hand_over(PeerHarness& h, EncodedFrame f) {
    h.handles->gauges->frames_in_flight_bytes.fetch_add(static_cast<std::uint32_t>(f.data.size()));
    return h.handles->frames.try_send(std::move(f)).has_value();
}

std::size_t keyframe_requests(PeerHarness& h, KeyframeBy by) {
    std::size_t n = 0;
    for (const auto& e : h.events()) {
        const auto* k = std::get_if<event::KeyframeRequest>(&e);
        n += k && k->by == by ? 1 : 0;
    }
    return n;
}

// Frames before the connection break the chain; the connection asks for a
// keyframe at once, and the keyframe mends it. Every frame leaves the
// in-flight gauge, written or not.
TEST(PeerTask, FramesBeforeTheConnectionWaitForAKeyframe) {
    log::ScopedCapture logs(log::Level::Debug);
    PeerHarness h;
    ASSERT_TRUE(h.start()) << h.setup_error;
    const std::uint64_t wall = static_cast<std::uint64_t>(h.sim.clock().wall_unix_ms());
    ASSERT_TRUE(hand_over(h, frame(false, 1200, wall)));
    ASSERT_TRUE(hand_over(h, frame(false, 1300, wall)));
    // The frame channel holds two.
    EXPECT_FALSE(h.handles->frames.try_send(frame(false, 10, wall)).has_value());
    h.sim.run_until_idle();
    EXPECT_EQ(h.handles->gauges->frames_in_flight_bytes.load(), 0u);
    EXPECT_EQ(logs->count("frames are arriving before the connection is up; not sent"), 1u);

    ASSERT_TRUE(h.run_until([&] { return h.connected_with_input(); }, 10s));
    EXPECT_EQ(keyframe_requests(h, KeyframeBy::ChainBroken), 1u);
    // A delta frame is held; the keyframe goes.
    ASSERT_TRUE(hand_over(h, frame(false, 900, wall + 30)));
    h.run_for(5ms);
    EXPECT_EQ(h.handles->gauges->frames_withheld.load(), 1u);
    ASSERT_TRUE(hand_over(h, frame(true, 5000, wall + 60)));
    h.run_for(5ms);
    EXPECT_EQ(logs->count("keyframe handed to pelago"), 1u);
    EXPECT_EQ(logs->count("keyframe written: the viewer's reference chain is whole again"), 1u);
    ASSERT_TRUE(hand_over(h, frame(false, 900, wall + 90)));
    h.run_for(5ms);
    EXPECT_EQ(h.handles->gauges->frames_withheld.load(), 1u);
    EXPECT_EQ(h.handles->gauges->frames_in_flight_bytes.load(), 0u);
    EXPECT_TRUE(logs->containing("media write failed").empty());
}

// A frame's packets leave at the instant it is written: the stack's due
// timeout is fed then, not a millisecond later on the idle rule.
TEST(PeerTask, AWrittenFramesPacketsLeaveAtOnce) {
    PeerHarness h;
    ASSERT_TRUE(h.start()) << h.setup_error;
    ASSERT_TRUE(h.run_until([&] { return h.connected_with_input(); }, 10s));
    std::uint64_t wall = static_cast<std::uint64_t>(h.sim.clock().wall_unix_ms());
    const auto video_packets = [&] {
        std::size_t n = 0;
        for (const auto& [to, bytes] : h.wire->sent) {
            n += bytes.size() > 12 && (bytes[0] & 0xC0) == 0x80 && (bytes[1] & 0x7F) == 102 ? 1 : 0;
        }
        return n;
    };
    for (bool key : {true, false, false}) {
        h.run_for(16ms);
        h.wire->sent.clear();
        ASSERT_TRUE(hand_over(h, frame(key, 900, wall += 16)));
        h.sim.run_until_idle();  // the clock stands still
        EXPECT_EQ(video_packets(), 1u) << (key ? "keyframe" : "delta frame");
    }
}

// A 3 s blackout while video flows is shorter than ICE takes to call the
// path lost; the viewer's first datagram after it asks for a keyframe, and
// the steady video before it asks for none.
TEST(PeerTask, TheViewersReturnAfterABlackoutAsksForAKeyframeAtOnce) {
    log::ScopedCapture logs(log::Level::Debug);
    PeerHarness h;
    ASSERT_TRUE(h.start()) << h.setup_error;
    ASSERT_TRUE(h.run_until([&] { return h.connected_with_input(); }, 10s));
    std::uint64_t wall = static_cast<std::uint64_t>(h.sim.clock().wall_unix_ms());
    bool first = true;
    // Video each frame, and the viewer's cursor heartbeat every 500 ms (a
    // real viewer also reports on the video many times a second).
    const auto video_for = [&](base::Duration d) {
        int n = 0;
        for (auto left = d; left > 0ms; left -= 33ms) {
            ASSERT_TRUE(hand_over(h, frame(std::exchange(first, false), 3000, wall += 33)));
            if (n++ % 15 == 0) h.viewer.send(h.now(), "cursor", "hb");
            h.run_for(33ms);
        }
    };
    video_for(5s);
    EXPECT_EQ(keyframe_requests(h, KeyframeBy::ViewerHeardAgain), 0u);

    h.viewer_down = true;
    video_for(3s);
    EXPECT_EQ(keyframe_requests(h, KeyframeBy::ViewerHeardAgain), 0u);
    h.viewer_down = false;
    const base::Instant back = h.now();
    ASSERT_TRUE(h.run_until([&] { return keyframe_requests(h, KeyframeBy::ViewerHeardAgain) == 1; }, 3s));
    EXPECT_LT(h.now() - back, 500ms);
    video_for(2s);
    EXPECT_EQ(keyframe_requests(h, KeyframeBy::ViewerHeardAgain), 1u);
    EXPECT_EQ(h.count<event::IceLost>(), 0u);
    EXPECT_FALSE(h.ended());
}

TEST(PeerSetUp, TheAnswersDtlsRole) {
    struct Row {
        const char* answer;
        std::string_view role;
    } rows[] = {
        {"v=0\r\na=setup:passive\r\n", "server"},
        {"v=0\na=setup:active\na=setup:passive\n", "client"},
        {"v=0\r\na=setup:actpass\r\n", "unknown"},
        {"v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n", "unknown"},
    };
    for (const auto& row : rows) EXPECT_EQ(answer_dtls_role(row.answer), row.role) << row.answer;
}

// A host's socket that relays: its relay is the only candidate, and the
// set-up does not wait for STUN. The shaper is only reported, once.
TEST(PeerSetUp, ARelayingHostSocketAndTheShaperLine) {
    log::ScopedCapture logs(log::Level::Debug);
    PeerHarnessOptions o;
    o.stun_servers = {"127.0.0.1:3478"};
    PeerHarness h(std::move(o));
    h.wire->relayed = addr("198.51.100.20:3479");
    h.options.link_shaper = std::make_shared<shaper::LinkShaper>(shaper::LinkProfile{});
    ASSERT_TRUE(h.start()) << h.setup_error;
    EXPECT_NE(h.handles->answer.find("198.51.100.20 3479 typ relay"), std::string::npos);
    EXPECT_EQ(h.handles->answer.find("typ host"), std::string::npos);
    auto shaper_lines = logs->find("halvern_transport::webrtc", "peer socket is behind the bench link shaper");
    ASSERT_EQ(shaper_lines.size(), 1u);
    EXPECT_EQ(log::field_text(*shaper_lines[0].field("port")), "6000");
    auto accepted = logs->find("halvern_transport::webrtc", "offer accepted; the answer");
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(log::field_text(*accepted[0].field("dtls_role")), "server");
}

// A closed frame channel ends nothing; a session that is gone gets no end
// report, and the peer still lets go of everything.
TEST(PeerTask, ClosedFramesEndNothingAndAGoneSessionStillReleasesThePeer) {
    log::ScopedCapture logs(log::Level::Debug);
    PeerHarness h;
    ASSERT_TRUE(h.start()) << h.setup_error;
    ASSERT_TRUE(h.run_until([&] { return h.connected_with_input(); }, 10s));
    { auto gone = std::move(h.handles->frames); }
    ASSERT_TRUE(h.viewer.send(h.now(), "input", "still"));
    ASSERT_TRUE(h.run_until([&] { return input_texts(h.events()).size() == 1; }, 2s));
    EXPECT_FALSE(h.ended());

    { auto gone = std::move(h.handles->events); }
    h.handles->closer.close_peer();
    h.run_for(10ms);
    EXPECT_EQ(logs->count("nobody is listening for this peer's end: the session is gone"), 1u);
    EXPECT_TRUE(h.wire->dropped);
    EXPECT_EQ(h.book.holders(), 0u);
}

// A host's hooks: they name the channels' roles and take their data, may
// refuse a source, and rewrite the answer; no channel event reaches the
// session on their path.
struct RecordingHooks final : HostHooks {
    std::vector<std::string> opened;
    std::vector<std::pair<ChannelRole, std::string>> data;
    // Shared: the peer's state, and the hooks with it, are gone once it ended.
    std::shared_ptr<bool> ended = std::make_shared<bool>(false);
    SocketAddr refused = addr("10.0.0.66:4444");

    bool accept_datagram(const SocketAddr& source) override { return source != refused; }
    std::optional<std::string> on_viewer_candidate(const IceCandidate&, const SocketAddr&) override {
        return std::nullopt;
    }
    std::optional<std::string> on_viewer_offer(const std::string&) override { return std::nullopt; }
    bool accept_mdns_candidate(const IceCandidate&, std::string_view) override { return true; }
    base::Result<std::string> rewrite_answer(std::string answer, const SocketAddr& local) override {
        return answer + "a=x-host-local:" + local.to_string() + "\r\n";
    }
    void on_path_lost() override {}
    void on_peer_end() override { *ended = true; }
    ChannelRole on_channel_open(const ChannelOffer& offer) override {
        opened.push_back(offer.label);
        return offer.label == "input" ? ChannelRole::Input : ChannelRole::Cursor;
    }
    void on_channel_close(ChannelRole) override {}
    bool on_channel_data(ChannelRole role, std::vector<std::uint8_t> bytes, bool, base::Instant) override {
        data.emplace_back(role, std::string(bytes.begin(), bytes.end()));
        return false;
    }
    void on_input_channel_failed() override {}
    bool accept_cursor_report(std::size_t, std::size_t) override { return true; }
    void on_cursor_channel_failed() override {}
};

TEST(PeerTask, TheHostsHooksTakeTheChannelsAndMayRefuseASource) {
    log::ScopedCapture logs(log::Level::Trace);
    auto hooks = std::make_unique<RecordingHooks>();
    RecordingHooks* seen = hooks.get();
    PeerHarnessOptions o;
    o.host_hooks = std::move(hooks);
    PeerHarness h(std::move(o));
    ASSERT_TRUE(h.start()) << h.setup_error;
    EXPECT_TRUE(h.handles->answer.ends_with("a=x-host-local:10.0.0.2:6000\r\n"));
    ASSERT_TRUE(h.run_until([&] { return seen->opened.size() == 2 && h.viewer.all_acked(); }, 10s));
    EXPECT_EQ(h.count<event::InputOpen>(), 0u);
    EXPECT_EQ(h.count<event::Connected>(), 1u);

    h.deliver(seen->refused, std::vector<std::uint8_t>(60, 22));
    h.run_for(10ms);
    EXPECT_EQ(logs->count("datagram refused by the host's hooks"), 1u);
    EXPECT_TRUE(logs->containing("Drop DTLS datagram from unknown source").empty());

    ASSERT_TRUE(h.viewer.send(h.now(), "cursor", "c1"));
    ASSERT_TRUE(h.run_until([&] { return seen->data.size() == 1; }, 2s));
    EXPECT_EQ(seen->data[0], std::make_pair(ChannelRole::Cursor, std::string("c1")));
    EXPECT_EQ(h.count<event::InputData>(), 0u);
    const auto ended = seen->ended;
    h.handles->closer.close_peer();
    ASSERT_TRUE(h.run_until([&] { return h.ended().has_value(); }, 1s));
    EXPECT_TRUE(*ended);
}

}  // namespace
}  // namespace halvern::transport::webrtc::test

namespace halvern::transport::webrtc::test {
namespace {

// A 20 s blackout while heartbeats keep coming: the cursor lane stalls once
// the lost path's viewer stops acknowledging, and the newest held message
// reaches the viewer within a second of the path's return, not behind a
// backed-off retransmission timer.
TEST(PeerTask, ABlackoutStallsTheCursorLaneAndTheKickReachesTheViewerOnReturn) {
    log::ScopedCapture logs(log::Level::Debug);
    PeerHarnessOptions o;
    o.grace_visible = 90s;
    PeerHarness h(std::move(o));
    ASSERT_TRUE(h.start()) << h.setup_error;
    ASSERT_TRUE(h.run_until([&] { return h.connected_with_input(); }, 10s));

    h.viewer_down = true;
    int beats = 0;
    const auto beat = [&] {
        ++beats;
        (void)h.handles->control.try_send(control::CursorMessage{fmt::format("beat {}", beats)});
    };
    for (int i = 0; i < 40; ++i) {
        beat();
        h.run_for(500ms);
    }
    ASSERT_EQ(h.count<event::IceLost>(), 1u);
    EXPECT_EQ(logs->containing("cursor channel stalled:").size(), 1u);
    ASSERT_TRUE(h.handles->control.try_send(control::Reliable{{"waited"}}));
    const std::string last = fmt::format("beat {}", beats);
    EXPECT_FALSE(viewer_got(h.viewer, "cursor", last));

    h.viewer_down = false;
    ASSERT_TRUE(h.run_until(
        [&] { return path_restored(h); },
        30s));
    EXPECT_TRUE(h.run_until([&] { return viewer_got(h.viewer, "cursor", last); }, 1s));
    // The path's return opens the gate: the stall ends and writes what it
    // held, and the reliable message that waited follows.
    EXPECT_EQ(logs->containing("cursor channel stall over:").size(), 1u);
    ASSERT_TRUE(h.run_until([&] { return viewer_got(h.viewer, "input", "waited"); }, 5s));
    EXPECT_FALSE(h.ended());
}

}  // namespace
}  // namespace halvern::transport::webrtc::test
