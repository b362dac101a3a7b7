// Our session against a browser-like peer over the simulated network:
// channels opened in band and with SNAP, messages both ways, closes from
// each side, DTLS close, a lost association, loss, a blackout, a lost ICE
// consent, and a forged datagram in the handshake.

#include "media/rtc/tests/two_ends.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"

namespace pelago::test {
namespace {

// True only if one received message equals text exactly. A channel the peer does not have yet
// counts as not received, so the check can run inside run_until before the channel exists there.
bool peer_got(BrowserPeer& peer, std::string_view label, std::string_view text) {
    auto* c = peer.channel(label);
    if (!c) return false;
    for (const auto& [at, t] : c->received) {
        if (t == text) return true;
    }
    return false;
}

// Gives the arrival time of the first message equal to text, or nothing if the channel or the
// message is missing. A repeated text reports its earliest arrival.
std::optional<Instant> peer_got_at(BrowserPeer& peer, std::string_view label, std::string_view text) {
    auto* c = peer.channel(label);
    if (!c) return std::nullopt;
    for (const auto& [at, t] : c->received) {
        if (t == text) return at;
    }
    return std::nullopt;
}

// SNAP or not; driven after every input, or as an event loop drives it
// (which only a session that reports all its deadlines survives).
class TwoEndsStart : public ::testing::TestWithParam<std::tuple<bool, simnet::Driving>> {};

// Runs once for each pairing of the two parameters. Channels are looked up only after bring_up has
// succeeded, because the lookups below are dereferenced without a check of their own.
TEST_P(TwoEndsStart, MessagesBothWays) {
    TwoEnds t({.snap = std::get<0>(GetParam()), .driving = std::get<1>(GetParam())});
    ASSERT_TRUE(t.bring_up());
    auto& s = t.side;
    ASSERT_EQ(s.all<event::Connected>().size(), 1u);
    const auto input = *s.channel("input");
    const auto cursor = *s.channel("cursor");
    EXPECT_NE(input, cursor);
    EXPECT_TRUE(t.rtc().srtp_keyed());
    EXPECT_EQ(t.rtc().sctp().state(), SctpTransportState::Established);
    auto reliability = Rtc::channel_reliability(t.rtc().get_channel(input));
    ASSERT_TRUE(reliability);
    EXPECT_TRUE(reliability->first);
    EXPECT_EQ(reliability->second, Reliability::reliable());

    // Viewer to us, including an empty message.
    ASSERT_TRUE(t.peer.send(t.now(), "input", "key down A"));
    // An SCTP DATA chunk cannot carry zero bytes, so data channels mark an empty message by its
    // payload protocol identifier and send a filler. The reader has to turn that back into an
    // empty string and still report a message.
    ASSERT_TRUE(t.peer.send(t.now(), "cursor", ""));
    // Waits on the number of messages only; the contents are compared afterwards, so a wrong text
    // fails with both values printed instead of as a timeout.
    ASSERT_TRUE(t.run_until([&] { return s.received(input).size() == 1 && s.received(cursor).size() == 1; }, 2s));
    EXPECT_EQ(s.received(input), std::vector<std::string>{"key down A"});
    EXPECT_EQ(s.received(cursor), std::vector<std::string>{""});

    // Us to the viewer: a short one and one of several SCTP packets.
    auto channel = t.rtc().get_channel(cursor);
    ASSERT_TRUE(channel);
    ASSERT_EQ(channel->write(bytes_of("shape 3")), true);
    // Too long for one datagram on an ordinary path, so it is fragmented on our side and has to be
    // put together again by the peer before peer_got can match it whole.
    const std::string big(5000, 'x');
    // The second of the two ways to write: by stream id on the session, where the line before went
    // through the channel object. Both have to end up on the same stream.
    ASSERT_EQ(t.rtc().write_channel(channel->stream_id(), bytes_of(big)), true);
    t.poll();
    ASSERT_TRUE(t.run_until([&] { return peer_got(t.peer, "cursor", big); }, 2s));
    EXPECT_TRUE(peer_got(t.peer, "cursor", "shape 3"));
    EXPECT_TRUE(s.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(InBandAndSnap, TwoEndsStart,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::Values(simnet::Driving::EachInput, simnet::Driving::Batched)),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, and must
                             // differ. The four pairings become InBandEachInput, InBandBatched,
                             // SnapEachInput and SnapBatched.
                             return std::string(std::get<0>(info.param) ? "Snap" : "InBand") +
                                    (std::get<1>(info.param) == simnet::Driving::Batched ? "Batched" : "EachInput");
                         });

// The whole negotiation through a written offer and our answer: ICE, DTLS
// (with the peer's certificate held to the offer's fingerprint), SCTP in
// band and with SNAP, and a message each way.
TEST(TwoEnds, ThroughTheOfferAndAnswer) {
    // Each pass builds its own two ends, so nothing negotiated in band carries over to SNAP. A
    // failed ASSERT leaves the whole test, and the trace tells which pass it was.
    for (bool snap : {false, true}) {
        SCOPED_TRACE(snap ? "SNAP" : "in band");
        TwoEnds t({.snap = snap, .through_offer = true});
        ASSERT_TRUE(t.negotiated) << t.answer_text;
        // Checked in both directions: the attribute must be in the answer with SNAP and must be
        // absent without it.
        EXPECT_EQ(t.answer_text.find("a=sctp-init:") != std::string::npos, snap) << t.answer_text;
        EXPECT_NE(t.answer_text.find("a=sendonly"), std::string::npos);
        EXPECT_NE(t.answer_text.find("a=rtpmap:102 H264/90000"), std::string::npos);
        ASSERT_TRUE(t.bring_up());
        EXPECT_TRUE(t.rtc().srtp_keyed());
        EXPECT_EQ(t.rtc().sctp().state(), SctpTransportState::Established);
        EXPECT_TRUE(t.rtc().session().twcc_feedback);
        ASSERT_EQ(t.rtc().session().streams_tx.size(), 1u);
        EXPECT_TRUE(t.rtc().session().streams_tx.begin()->second.rtx);
        // Stream ids are asked for after bring_up, since write_channel takes the SCTP stream and
        // not the channel id that the lookup by label returns.
        const auto stream = t.rtc().get_channel(*t.side.channel("input"))->stream_id();
        ASSERT_EQ(t.rtc().write_channel(stream, bytes_of("hello viewer")), true);
        t.poll();
        ASSERT_TRUE(t.peer.send(t.now(), "input", "hello agent"));
        ASSERT_TRUE(t.run_until([&] { return peer_got(t.peer, "input", "hello viewer"); }, 3s));
        ASSERT_TRUE(t.run_until(
            [&] {
                // Looks through the data events of the whole session, whichever channel they came
                // on, so this shows that the text arrived and not on which channel.
                for (const auto* d : t.side.all<event::ChannelData>()) {
                    if (text_of(d->data) == "hello agent") return true;
                }
                return false;
            },
            3s));
    }
}

TEST(TwoEnds, FullSctpPacketsFitTheDtlsDatagram) {
    // The capture has to be in place before the write, because the proof is a warning that does
    // not appear. The text looked for below must stay equal to the one logged, so change both
    // together.
    halvern::log::ScopedCapture capture(halvern::log::Level::Warn);
    TwoEnds t;
    ASSERT_TRUE(t.bring_up());
    auto stream = t.rtc().get_channel(*t.side.channel("input"))->stream_id();
    // 20 000 bytes make a run of SCTP packets filled to their limit, the case in which the bytes
    // DTLS adds could push a datagram over its size.
    ASSERT_EQ(t.rtc().write_channel(stream, bytes_of(std::string(20'000, 'y'))), true);
    t.poll();
    ASSERT_TRUE(t.run_until([&] { return peer_got(t.peer, "input", std::string(20'000, 'y')); }, 3s));
    EXPECT_TRUE(capture->containing("DTLS above MTU").empty());
}

TEST(TwoEnds, OneCallTurnsEverySctpPacketIntoADtlsDatagram) {
    TwoEnds t;
    ASSERT_TRUE(t.bring_up());
    t.run_for(1s);  // nothing left in flight
    const auto stream = t.rtc().get_channel(*t.side.channel("input"))->stream_id();
    ASSERT_EQ(t.rtc().write_channel(stream, Bytes(2500, 'z')), true);  // three SCTP packets
    // Asks the session directly instead of through t.poll(), so that the queue can be looked at
    // between two outputs. The first call encrypts all three packets, returns one datagram and
    // leaves two waiting.
    auto out = t.rtc().poll_output();
    ASSERT_TRUE(out);
    ASSERT_TRUE(std::holds_alternative<Transmit>(*out));
    EXPECT_EQ(t.rtc().dtls_queued(), 2u) << "the other two wait, in order, for the next calls";
    // Both remaining calls must give a datagram and not a timeout: a caller that stops at the
    // first timeout would otherwise leave data behind.
    for (int i = 0; i < 2; ++i) {
        out = t.rtc().poll_output();
        ASSERT_TRUE(out && std::holds_alternative<Transmit>(*out));
    }
    EXPECT_EQ(t.rtc().dtls_queued(), 0u);
}

TEST(TwoEnds, PeerClosesAChannelAndWeCloseTheOther) {
    TwoEnds t;
    ASSERT_TRUE(t.bring_up());
    auto& s = t.side;
    const auto input = *s.channel("input");
    const auto cursor = *s.channel("cursor");

    // First direction: the peer closes, and we learn of it through a ChannelClose event. From then
    // on the id no longer leads to a channel.
    ASSERT_TRUE(t.peer.close_channel("input"));
    t.poll();
    ASSERT_TRUE(t.run_until([&] { return !s.all<event::ChannelClose>().empty(); }, 2s));
    EXPECT_EQ(s.all<event::ChannelClose>()[0]->id, input);
    EXPECT_FALSE(t.rtc().get_channel(input));

    // Second direction, started by this call on our side. We too get a ChannelClose event for it,
    // which is why the count goes to two, and the peer sees its own channel finish.
    t.rtc().channel_stream(cursor);
    t.poll();
    ASSERT_TRUE(t.run_until([&] { return s.all<event::ChannelClose>().size() == 2; }, 2s));
    EXPECT_EQ(s.all<event::ChannelClose>()[1]->id, cursor);
    // The peer keeps its record of a closed channel and marks it finished, so the lookup by label
    // still works here.
    ASSERT_TRUE(t.run_until([&] { return t.peer.channel("cursor")->finished; }, 2s));
    // Once both channels are closed no slot may remain, while the session itself goes on running:
    // closing the last channel does not end it.
    EXPECT_TRUE(t.rtc().channels().slots().empty());
    EXPECT_TRUE(s.errors.empty());
    EXPECT_TRUE(t.rtc().running());
}

TEST(TwoEnds, PeerDtlsCloseClosesTheSession) {
    TwoEnds t;
    ASSERT_TRUE(t.bring_up());
    // Closes DTLS directly, with the SCTP association still up, so the session has to end on the
    // alert alone without a shutdown from the layer above.
    ASSERT_TRUE(t.peer.dtls.close());
    t.poll();
    ASSERT_TRUE(t.run_until([&] { return !t.rtc().running(); }, 5s));
    // Exactly one event, though the end could be noticed by both DTLS and SCTP.
    EXPECT_EQ(t.side.all<event::Closed>().size(), 1u);
    EXPECT_TRUE(t.side.errors.empty());
    // Closed answers with the far future, however often it is asked.
    auto out = t.rtc().poll_output();
    ASSERT_TRUE(out);
    // A closed session still answers poll_output. The far future keeps an event loop asleep, where
    // a near deadline would make it spin.
    EXPECT_EQ(std::get<Timeout>(*out).at, not_happening());
}

TEST(TwoEnds, LostAssociationClosesAndSendsTheDtlsClose) {
    TwoEnds t;
    ASSERT_TRUE(t.bring_up());
    // Ends only the association and leaves the peer's DTLS open, so the close alert that follows
    // must come from our side.
    t.peer.association->abort("viewer gone");
    t.poll();
    ASSERT_TRUE(t.run_until([&] { return !t.rtc().running(); }, 5s));
    EXPECT_EQ(t.side.all<event::Closed>().size(), 1u);
    // Waited for separately: our session may stop running while its last datagram is still on its
    // way through the simulated network.
    EXPECT_TRUE(t.run_until([&] { return t.peer.peer_closed; }, 1s));
    EXPECT_TRUE(t.side.errors.empty());
}

// Our own close reaches the peer by itself: the association shut down in
// full (its SHUTDOWN COMPLETE travels before the close alert), then DTLS
// closed; no word of the end need come another way.
TEST(TwoEnds, OurCloseShutsTheAssociationDownThenClosesDtls) {
    TwoEnds t;
    ASSERT_TRUE(t.bring_up());
    ASSERT_TRUE(t.rtc().close());
    t.poll();
    ASSERT_TRUE(t.run_until([&] { return !t.rtc().running(); }, 2s));
    // The two facts come from different layers: lost is the end of the peer's association,
    // peer_closed the arrival of our DTLS close. Both are needed to show the full sequence.
    ASSERT_TRUE(t.run_until([&] { return t.peer.peer_closed && t.peer.lost.has_value(); }, 1s));
    // The reason proves the order. Had DTLS closed first, the SHUTDOWN COMPLETE could not have
    // been read and the association would not have ended this way.
    EXPECT_EQ(*t.peer.lost, sctp::LostReason::ShutdownComplete);
    EXPECT_EQ(t.side.all<event::Closed>().size(), 1u);
    EXPECT_TRUE(t.side.errors.empty());
    // A second close finds nothing to do.
    EXPECT_TRUE(t.rtc().close());
}

// A peer whose answers no longer come is cut short: ABORT, then the close
// alert, both through DTLS while it is still open.
TEST(TwoEnds, OurCloseCutShortAbortsTheAssociationBeforeTheDtlsClose) {
    TwoEnds t;
    ASSERT_TRUE(t.bring_up());
    // Cuts only the way from the peer to us. Our datagrams still arrive, which is how the peer can
    // later see the ABORT and the alert.
    t.net.path(t.peer_node, t.rtc_node).down = true;
    ASSERT_TRUE(t.rtc().close());
    t.poll();
    // Long enough to show that close() is waiting: the acknowledgement of the shutdown cannot
    // reach us, so we still run, and the peer has not been told that the association is over.
    t.run_for(300ms);
    ASSERT_TRUE(t.rtc().running());
    ASSERT_FALSE(t.peer.lost.has_value());
    // Gives up the orderly shutdown at once instead of waiting for SCTP to run out of
    // retransmissions.
    t.rtc().close_now();
    t.poll();
    ASSERT_TRUE(t.run_until([&] { return !t.rtc().running(); }, 2s));
    ASSERT_TRUE(t.run_until([&] { return t.peer.peer_closed && t.peer.lost.has_value(); }, 1s));
    // Named from the peer's point of view: the peer that aborted is us.
    EXPECT_EQ(*t.peer.lost, sctp::LostReason::AbortedByPeer);
    EXPECT_TRUE(t.side.errors.empty());
}

// Before the association is up there is only DTLS to close.
TEST(TwoEnds, OurCloseWithoutAnAssociationSendsTheDtlsCloseAtOnce) {
    TwoEnds t;
    // Holds the peer at a finished DTLS handshake. The test therefore waits for that state itself
    // and does not use bring_up.
    t.peer.start_sctp = false;
    ASSERT_TRUE(t.run_until([&] { return t.peer.dtls_connected && t.rtc().srtp_keyed(); }, 5s));
    ASSERT_TRUE(t.rtc().close());
    t.poll();
    ASSERT_TRUE(t.run_until([&] { return !t.rtc().running() && t.peer.peer_closed; }, 2s));
    EXPECT_TRUE(t.side.errors.empty());
}

TEST(TwoEnds, DtlsCloseBeforeTheAssociationEndsAsAClose) {
    TwoEnds t;
    t.peer.start_sctp = false;
    ASSERT_TRUE(t.run_until([&] { return t.peer.dtls_connected && t.rtc().srtp_keyed(); }, 5s));
    // Pins the state the test is about: we are waiting for the peer to open the association, so
    // there is no association whose loss could announce the close.
    ASSERT_EQ(t.rtc().sctp().state(), SctpTransportState::AwaitRemoteAssociation);
    ASSERT_TRUE(t.peer.dtls.close());
    t.poll();
    ASSERT_TRUE(t.run_until([&] { return !t.rtc().running(); }, 5s));
    // An early end is reported like a late one, with a single Closed event and no error.
    EXPECT_EQ(t.side.all<event::Closed>().size(), 1u);
    EXPECT_TRUE(t.side.errors.empty());
}

TEST(TwoEnds, FivePercentLossDeliversEveryMessageInOrder) {
    // The seed is set so that the same datagrams are lost in each run; a failure can then be
    // repeated.
    TwoEnds t({.loss = 0.05, .seed = 5});
    ASSERT_TRUE(t.bring_up());
    const auto input = *t.side.channel("input");
    const auto stream = t.rtc().get_channel(input)->stream_id();
    std::vector<std::string> expected;
    // One message each way every 5 ms, about half a second of traffic, so that losses hit data and
    // acknowledgements while later messages are already under way.
    for (int i = 0; i < 100; ++i) {
        const auto text = "m" + std::to_string(i);
        ASSERT_TRUE(t.peer.send(t.now(), "input", text));
        ASSERT_EQ(t.rtc().write_channel(stream, bytes_of(text)), true);
        expected.push_back(text);
        t.poll();
        t.run_for(5ms);
    }
    // The limit is simulated time and leaves room for several retransmission timeouts. Comparing
    // the whole lists afterwards catches a swap or a duplicate that the counts alone would let
    // through.
    ASSERT_TRUE(t.run_until([&] { return t.side.received(input).size() == 100 && t.peer.channel("input")->received.size() == 100; }, 30s));
    EXPECT_EQ(t.side.received(input), expected);
    std::vector<std::string> at_peer;
    for (const auto& [at, text] : t.peer.channel("input")->received) at_peer.push_back(text);
    EXPECT_EQ(at_peer, expected);
    EXPECT_TRUE(t.side.errors.empty());
}

TEST(TwoEnds, AfterABlackoutTheWaitingMessageGoesWithinARoundTrip) {
    TwoEnds t;
    ASSERT_TRUE(t.bring_up());
    const auto stream = t.rtc().get_channel(*t.side.channel("cursor"))->stream_id();
    // Blackouts are given in time elapsed on the network's own clock, not as the instants t.now()
    // returns.
    const auto from = t.net.elapsed();
    for (auto [a, b] : {std::pair{t.peer_node, t.rtc_node}, std::pair{t.rtc_node, t.peer_node}}) {
        // One entry for each direction, since paths are one-way; the loop covers both.
        t.net.path(a, b).blackouts.push_back({from, from + 20s});
    }
    // The message is written one second into the blackout, so its first transmission is lost and
    // it can only arrive by being sent again.
    t.run_for(1s);
    ASSERT_EQ(t.rtc().write_channel(stream, bytes_of("kick")), true);
    t.poll();
    // Collects the ICE states in the order they were reported; the last one is the current state.
    auto states = [&] {
        std::vector<IceConnectionState> out;
        for (const auto* s : t.side.all<event::IceConnectionStateChange>()) out.push_back(s->state);
        return out;
    };
    // The emptiness check comes first because back() needs an element. One second has passed, so a
    // limit of 19 s ends no later than the blackout does: 1 + 19 = 20.
    ASSERT_TRUE(t.run_until([&] { return !states().empty() && states().back() == IceConnectionState::Disconnected; }, 19s));
    EXPECT_FALSE(peer_got(t.peer, "cursor", "kick"));
    ASSERT_TRUE(t.run_until([&] { return states().back() != IceConnectionState::Disconnected; }, 25s));
    EXPECT_GE(t.net.elapsed(), from + 20s);
    // Measured from the moment ICE leaves Disconnected and not from the end of the blackout,
    // because the session first has to notice that the path works again.
    const auto back = t.now();
    ASSERT_TRUE(t.run_until([&] { return peer_got(t.peer, "cursor", "kick"); }, 5s));
    // One way is 10 ms: the resend goes as the path comes back, not at the
    // retransmission timer backed off while it was down.
    EXPECT_LE(*peer_got_at(t.peer, "cursor", "kick") - back, 40ms);
    EXPECT_TRUE(t.rtc().running());
    EXPECT_TRUE(t.side.errors.empty());
}

TEST(TwoEnds, AfterConsentIsLostOnlyStunLeavesUntilTheNextNomination) {
    TwoEnds t;
    ASSERT_TRUE(t.bring_up());
    const auto stream = t.rtc().get_channel(*t.side.channel("input"))->stream_id();
    for (auto [a, b] : {std::pair{t.peer_node, t.rtc_node}, std::pair{t.rtc_node, t.peer_node}}) {
        t.net.path(a, b).down = true;
    }
    // Losing consent takes the send address away while the session keeps running. The limit only
    // has to be longer than the time consent needs to expire.
    ASSERT_TRUE(t.run_until([&] { return !t.rtc().send_address(); }, 40s));
    const auto lost_at = t.now();
    // Written while there is nowhere to send. It has to be kept in the association until a new
    // address is nominated.
    ASSERT_EQ(t.rtc().write_channel(stream, bytes_of("after")), true);
    t.poll();
    t.run_for(2s);
    for (const auto& [at, first] : t.side.sent) {
        // Only datagrams sent strictly later count; one leaving at the very instant of the loss
        // may still belong to the old address.
        if (at > lost_at) {
            // The first byte of a STUN binding message is 0 or 1, while DTLS records begin at 20
            // and RTP at 128, so this tells STUN from the rest.
            EXPECT_LT(first, 2) << "a datagram other than STUN left without a send address";
        }
    }
    for (auto [a, b] : {std::pair{t.peer_node, t.rtc_node}, std::pair{t.rtc_node, t.peer_node}}) {
        t.net.path(a, b).down = false;
    }
    // Open paths alone do not end the test's wait: the restart leads to the nomination that sets a
    // send address again.
    t.restart_ice();
    t.poll();
    ASSERT_TRUE(t.run_until([&] { return t.rtc().send_address().has_value(); }, 5s));
    // The text goes out over the same DTLS session and association as before, so losing consent
    // must not have torn them down.
    ASSERT_TRUE(t.run_until([&] { return peer_got(t.peer, "input", "after"); }, 3s));
    EXPECT_TRUE(t.rtc().running());
    EXPECT_TRUE(t.side.errors.empty());
}

TEST(TwoEnds, ForgedDtlsMidHandshakeChangesNothing) {
    halvern::log::ScopedCapture capture(halvern::log::Level::Debug);
    TwoEnds t;
    const auto attacker = t.net.add_node({to_net(addr("10.0.0.66:4444"))});
    // Waits until the real handshake has begun, so the forged datagrams meet a session that is in
    // the middle of it.
    ASSERT_TRUE(t.run_until([&] { return t.peer.dtls_started; }, 5s));
    // A real ClientHello of another DTLS client, from elsewhere.
    auto forger = t.peer.provider.new_dtls(shared_cert(1), t.now()).value();
    ASSERT_TRUE(forger.start(dtls::DtlsRole::Client, t.now()));
    // No datagram is passed in; the empty call moves the new client along so that poll_transmit
    // has its first flight ready.
    ASSERT_TRUE(forger.handle_receive(t.now(), {}));
    std::array<std::uint8_t, 2000> buffer{};
    auto hello = forger.poll_transmit(t.now(), buffer);
    // Two layers to check: whether the call succeeded, and whether it produced a datagram at all.
    ASSERT_TRUE(hello && *hello);
    // Copied out because the result is a view into the local buffer, while the network keeps the
    // datagram until it is delivered.
    const Bytes forged((*hello)->begin(), (*hello)->end());
    t.net.send(attacker, simnet::Datagram{to_net(addr("10.0.0.66:4444")), to_net(TwoEnds::kRtcAddr), forged});
    // The first byte, 22, lies in the range by which DTLS is told from STUN and RTP, so this
    // reaches the DTLS path although the rest is no valid record.
    t.net.send(attacker, simnet::Datagram{to_net(addr("10.0.0.66:4444")), to_net(TwoEnds::kRtcAddr), Bytes(60, 22)});
    t.run_for(30ms);
    // Shows that the datagrams were turned away because of their source, and that the test did not
    // pass merely because they never arrived.
    EXPECT_FALSE(capture->containing("Drop DTLS datagram from unknown source").empty());
    // The handshake with the real peer must still complete, and the single Connected event below
    // shows that it did not start over.
    ASSERT_TRUE(t.bring_up());
    EXPECT_TRUE(t.side.errors.empty());
    EXPECT_EQ(t.side.all<event::Connected>().size(), 1u);
}

}  // namespace
}  // namespace pelago::test
