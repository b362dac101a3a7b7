/*
 * Runs a client and a server association against each other over a simulated link in simulated
 * time, and checks what their owners see: events, messages, errors, statistics and deadlines. A
 * typical test builds a SimPair, waits for established(), calls an association directly, then lets
 * run_until or run_for move packets and timers until a condition holds. Faults come from the
 * link's loss settings, from a drop function, or from hand-encoded packets injected at the server.
 * Side 0 is the client and side 1 the server wherever a number selects one. Each test builds its
 * own pairs, so no state passes between tests.
 */
#include "media/sctp/association.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "media/sctp/tests/sctp_pair.hpp"

namespace pelago::sctp {
namespace {

using namespace std::chrono_literals;
using testing::drain;
using testing::pattern;
using testing::SimPair;

TEST(Association, HandshakeConnectsBothSides) {
    SimPair p;
    ASSERT_TRUE(p.established());
    EXPECT_EQ(p.client().count<event::Connected>(), 1u);
    EXPECT_EQ(p.server().count<event::Connected>(), 1u);
    EXPECT_TRUE(p.client().a().forward_tsn_supported());
    EXPECT_TRUE(p.client().a().stream_reset_supported());
    EXPECT_EQ(p.client().a().outbound_streams(), 1024);
    // Every packet carries the receiver's tag, so the two views have to cross over.
    EXPECT_EQ(p.client().a().peer_tag(), p.server().a().local_tag());
    EXPECT_EQ(p.server().a().peer_tag(), p.client().a().local_tag());
}

TEST(Association, LogLinesCarryTheSessionOnlyWhenOneIsNamed) {
    for (std::string session : {"viewer-7", ""}) {
        SCOPED_TRACE(session);
        // Installed before the pair is built, so that the lines of the set-up are captured too.
        halvern::log::ScopedCapture capture;
        TransportConfig c;
        c.log_session = session;
        SimPair p(c, c);
        ASSERT_TRUE(p.established());
        p.client().a().abort("done");
        auto lines = capture->find("pelago::sctp", "association state changed");
        ASSERT_GE(lines.size(), 4u);  // both sides' set-up and the client's end
        for (const auto& r : lines) {
            if (session.empty()) {
                // Without a session the field has to be missing altogether, not present with an
                // empty text.
                EXPECT_EQ(r.field("session"), nullptr);
            } else {
                EXPECT_EQ(r.field_text("session"), session);
            }
        }
    }
}

struct SizeRow {
    std::size_t size;
    bool unordered;
};

class MessageSizes : public ::testing::TestWithParam<SizeRow> {};

TEST_P(MessageSizes, ArriveWholeAndUnchanged) {
    TransportConfig c;
    // The largest row is exactly this limit. Under the default, a write of 65,537 bytes is
    // refused, as the test of refused writes below shows.
    c.max_message_size = 262'144;
    SimPair p(c, c);
    ASSERT_TRUE(p.established());
    ASSERT_TRUE(p.client().a().open_stream(3));
    ASSERT_TRUE(p.client().a().set_reliability(3, GetParam().unordered, {}));
    auto data = pattern(GetParam().size, 7);
    ASSERT_TRUE(p.client().a().write(p.now(), 3, 53, data));
    // This follower shows that the first message ended where it should, and on an ordered stream
    // it must come second. No row uses 5 bytes, so size alone tells the two apart.
    ASSERT_TRUE(p.client().a().write(p.now(), 3, 51, pattern(5, 1)));
    std::vector<Message> got;
    ASSERT_TRUE(p.run_until([&] {
        for (auto& m : drain(p.server().a(), 3)) got.push_back(std::move(m));
        return got.size() == 2;
    }));
    // Unordered: the small one may overtake the large one.
    const Message& big = got[0].data.size() == data.size() ? got[0] : got[1];
    EXPECT_EQ(big.data, data);
    EXPECT_EQ(big.ppid, 53u);
    EXPECT_EQ(big.unordered, GetParam().unordered);
    if (!GetParam().unordered) {
        EXPECT_EQ(got[1].data, pattern(5, 1));
    }
    // Delivery comes before the acknowledgement is back at the client, so its buffered amount
    // needs a further wait to reach zero.
    ASSERT_TRUE(p.run_until([&] { return p.client().a().buffered_amount(3).value() == 0; }));
}

// The sizes around 1172 straddle the split into fragments: an MTU of 1200 less the 12-byte common
// header and the 16-byte DATA header leaves 1172 bytes, so 1173 needs a second chunk.
INSTANTIATE_TEST_SUITE_P(Sizes, MessageSizes,
                         ::testing::Values(SizeRow{1, false}, SizeRow{1171, false}, SizeRow{1172, false},
                                           SizeRow{1173, false}, SizeRow{16'384, false}, SizeRow{65'536, false},
                                           SizeRow{262'144, false}, SizeRow{1, true}, SizeRow{5000, true},
                                           SizeRow{262'144, true}));

TEST(Association, WritesAreRefusedWholeWhenTheyCannotBeTaken) {
    TransportConfig c;
    c.send_buffer = 10'000;
    SimPair p(c, c);
    // Before the handshake finished.
    EXPECT_EQ(p.client().a().write(p.now(), 1, 51, pattern(10)).error(), SctpError::NotEstablished);
    ASSERT_TRUE(p.established());
    auto& a = p.client().a();
    // This message is over both the size limit and the send buffer; the size error wins, which
    // tells the caller that waiting for room will not help.
    EXPECT_EQ(a.write(p.now(), 1, 51, pattern(65'537)).error(), SctpError::MessageTooLarge);
    EXPECT_EQ(a.write(p.now(), 1, kPpidString, {}).error(), SctpError::EmptyMessage);
    // A DATA chunk cannot be empty, so an empty string goes out as one placeholder byte under its
    // own ppid. That is why the buffered amount is 1.
    ASSERT_TRUE(a.write(p.now(), 1, kPpidStringEmpty, {}));
    EXPECT_EQ(a.buffered_amount(1).value(), 1u);
    std::size_t empties = 0;
    ASSERT_TRUE(p.run_until([&] {
        for (auto& m : drain(p.server().a(), 1)) empties += m.ppid == kPpidStringEmpty ? 1 : 0;
        return empties == 1 && a.buffered_amount(1).value() == 0;
    }));
    EXPECT_EQ(a.write(p.now(), 2000, 51, pattern(10)).error(), SctpError::InvalidStream);
    ASSERT_TRUE(a.write(p.now(), 1, 51, pattern(6000)));
    // No packet moves between these writes, so the sums are exact: 6000 + 4001 is one byte over
    // the 10,000 limit and leaves the amount at 6000, while 6000 + 4000 just fits.
    EXPECT_EQ(a.write(p.now(), 1, 51, pattern(4001)).error(), SctpError::SendBufferFull);
    EXPECT_EQ(a.buffered_amount(1).value(), 6000u);
    ASSERT_TRUE(a.write(p.now(), 1, 51, pattern(4000)));
    EXPECT_EQ(a.total_buffered_amount(), 10'000u);
    EXPECT_EQ(a.read(77).error(), SctpError::StreamNotFound);
}

TEST(Association, ManyMessagesSurviveLossReorderingAndDuplication) {
    testing::LinkConfig link;
    link.loss = 0.10;
    link.duplicate = 0.05;
    link.jitter = 15ms;
    SimPair p({}, {}, link, 42);
    ASSERT_TRUE(p.established());
    constexpr int kMessages = 300;
    int written = 0;
    std::vector<Message> got;
    ASSERT_TRUE(p.run_until(
        [&] {
            // A refused write ends the loop, and the same message is tried again the next time the
            // condition is evaluated. The product is taken before the remainder, so sizes run from
            // 100 to 3099: message 100 gives 3700 % 3000 = 700, hence 800 bytes. Some messages fit
            // one chunk and others need up to three.
            while (written < kMessages && p.client().a().write(p.now(), 0, 51, pattern(100 + written * 37 % 3000,
                                                                                 static_cast<std::uint8_t>(written)))) {
                ++written;
            }
            for (auto& m : drain(p.server().a(), 0)) got.push_back(std::move(m));
            return got.size() == kMessages;
        },
        600s));
    // Comparing by index proves order as well as content: a message delivered twice or out of turn
    // would shift what follows. The byte seed repeats after 256 messages, but the sizes then
    // differ (message 0 has 100 bytes, message 256 has 572).
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_EQ(got[i].data, pattern(100 + i * 37 % 3000, static_cast<std::uint8_t>(i))) << i;
    }
    // Guards against a run in which the link happened to lose nothing that mattered.
    EXPECT_GT(p.client().a().stats().retransmitted_chunks, 0u);
}

struct IdleRow {
    Duration idle;
    bool told_first;  // the owner ran the timers at the write's instant before writing
};

class WriteAfterIdle : public ::testing::TestWithParam<IdleRow> {};

// A message's lifetime counts from the write, however long the association
// went without a call before it.
TEST_P(WriteAfterIdle, AMessageWithALifetimeReachesThePeer) {
    SimPair p;
    ASSERT_TRUE(p.established());
    auto& a = p.client().a();
    ASSERT_TRUE(a.open_stream(1));
    ASSERT_TRUE(a.set_reliability(1, false, {ReliabilityKind::MaxLifetime, 1000}));
    // Moves the clock on without letting the association run, so its own idea of the time may be
    // stale when the write comes. Had the lifetime been counted from that stale instant, 5 s of
    // idling would expire the message before it was sent.
    p.skip(GetParam().idle);
    if (GetParam().told_first) a.handle_timeout(p.now());
    ASSERT_TRUE(a.write(p.now(), 1, 51, pattern(100)));
    std::vector<Message> got;
    // The wait is shorter than the message's lifetime, so arrival within it means that the message
    // was not late either.
    ASSERT_TRUE(p.run_until([&] {
        for (auto& m : drain(p.server().a(), 1)) got.push_back(std::move(m));
        return !got.empty();
    }, 900ms));
    EXPECT_EQ(got[0].data, pattern(100));
    EXPECT_EQ(a.stats().abandoned_messages, 0u);
}

INSTANTIATE_TEST_SUITE_P(Idle, WriteAfterIdle,
                         ::testing::Values(IdleRow{0s, false}, IdleRow{0s, true}, IdleRow{5s, false},
                                           IdleRow{5s, true}, IdleRow{20s, false}, IdleRow{20s, true}));

// An owner that hands over every waiting packet and wakes only at the
// reported deadline sees the same events at the same instants, and the
// association sends at the same instants, as with an owner that polls after
// every packet and every millisecond: set-up, messages both ways, idle
// heartbeats, a stream reset and the shutdown, with lost packets that wait
// for T3, the stream reset timer and T2. (Bulk data is left out: when several SACKs arrive together the
// data may be cut into packets differently, which is no fault.)
TEST(Association, BatchedDrivingReachesTheSameStatesAtTheSameInstantsAsPollingEachPacket) {
    // Plays one fixed script under the given driving mode and returns both event timelines and
    // both lists of sending instants, for comparison between modes.
    auto run = [](simnet::Driving driving) {
        testing::LinkConfig link;
        link.driving = driving;
        if (driving == simnet::Driving::EachInput) link.tick = 1ms;
        // The second and fifth DATA packets, the first stream reset request
        // and the first SHUTDOWN are lost: each waits for its timer.
        auto counts = std::make_shared<std::array<int, 3>>();
        link.drop = [counts](int, std::span<const std::uint8_t> bytes) {
            auto packet = Packet::decode(bytes);
            if (!packet) return false;
            // SCTP puts control chunks ahead of DATA in a packet, so a SACK bundled with data
            // still counts as a DATA packet here.
            const Chunk& last = packet->chunks.back();
            if (std::holds_alternative<DataChunk>(last)) {
                // The count covers both directions and includes retransmissions.
                int n = ++(*counts)[0];
                return n == 2 || n == 5;
            }
            if (std::holds_alternative<ReconfigChunk>(last)) return ++(*counts)[1] == 1;
            if (std::holds_alternative<ShutdownChunk>(last)) return ++(*counts)[2] == 1;
            return false;
        };
        SimPair p({}, {}, link);
        EXPECT_TRUE(p.established());
        auto& c = p.client().a();
        auto& s = p.server().a();
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.write(p.now(), 1, 53, pattern(1000, static_cast<std::uint8_t>(i))));
        EXPECT_TRUE(s.write(p.now(), 2, 51, pattern(700)));
        std::size_t got = 0;
        EXPECT_TRUE(p.run_until([&] {
            got += drain(s, 1).size();
            // The client's stream is drained only once the server has all three messages. Draining
            // it earlier would consume the reply in a pass whose result is false, and the
            // condition could then never hold.
            return got == 3 && drain(c, 2).size() == 1;
        }));
        p.run_for(1s);
        EXPECT_TRUE(c.write(p.now(), 3, 51, pattern(10)));
        p.run_for(1s);
        EXPECT_TRUE(c.reset_stream(1));
        // Long enough for the lost reset request to be repeated and for heartbeats to run on the
        // idle path.
        p.run_for(40s);
        EXPECT_TRUE(s.shutdown(p.now()));
        EXPECT_TRUE(p.run_until([&] { return p.client().count<event::AssociationLost>() > 0; }));
        return std::tuple{p.client().timeline, p.server().timeline, p.client().sent_at, p.server().sent_at};
    };
    const auto each = run(simnet::Driving::EachInput);
    const auto batched = run(simnet::Driving::Batched);
    EXPECT_EQ(std::get<0>(each), std::get<0>(batched));
    EXPECT_EQ(std::get<1>(each), std::get<1>(batched));
    EXPECT_EQ(std::get<2>(each), std::get<2>(batched));
    EXPECT_EQ(std::get<3>(each), std::get<3>(batched));
    // Two empty timelines would also be equal, so a minimum number of events is required.
    EXPECT_GE(std::get<0>(each).size(), 6u);
}

TEST(Association, BufferedAmountFallsToTheThresholdOnceAndReportsProgress) {
    SimPair p;
    ASSERT_TRUE(p.established());
    auto& a = p.client().a();
    ASSERT_TRUE(a.open_stream(5));
    EXPECT_EQ(a.buffered_amount_low_threshold(5).value(), 0u);
    ASSERT_TRUE(a.set_buffered_amount_low_threshold(5, 4000));
    ASSERT_TRUE(a.write(p.now(), 5, 51, pattern(3000)));
    ASSERT_TRUE(a.write(p.now(), 5, 51, pattern(3000)));
    EXPECT_EQ(a.buffered_amount(5).value(), 6000u);
    ASSERT_TRUE(p.run_until([&] { return a.buffered_amount(5).value() == 0; }));
    // The amount falls from 6000 through 4000 and on to 0, yet only the crossing of the threshold
    // is reported, not each later decrease.
    EXPECT_EQ(p.client().count<event::BufferedAmountLow>(), 1u);
    EXPECT_EQ(p.client().last<event::BufferedAmountLow>()->id, 5);
    auto progress = a.ack_progress(5).value();
    EXPECT_EQ(progress.acked_bytes, 6000u);
    EXPECT_TRUE(progress.last_ack_at.has_value());
}

TEST(Association, FullReceiveWindowStopsTheSenderUntilTheReaderCatchesUp) {
    TransportConfig server;
    // The client writes 8 x 30,000 = 240,000 bytes against this window of 65,536, while its own
    // send buffer of 1 MiB takes every write at once.
    server.receive_window = 64 * 1024;
    TransportConfig client;
    client.send_buffer = 1 << 20;
    SimPair p(client, server);
    ASSERT_TRUE(p.established());
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(p.client().a().write(p.now(), 1, 53, pattern(30'000)));
    p.run_for(5s);
    // The reader took nothing: the window is closed and most data waits.
    EXPECT_LE(p.server().a().stats().receive_held_bytes, 2u * 64 * 1024);
    // Even if the server held the full 131,072 bytes allowed above, some 109,000 would still be
    // waiting at the client.
    EXPECT_GT(p.client().a().buffered_amount(1).value(), 100'000u);
    std::size_t got = 0;
    // Each drain frees receive space, so this also proves that a closed window opens again and the
    // sender notices.
    ASSERT_TRUE(p.run_until(
        [&] {
            got += drain(p.server().a(), 1).size();
            return got == 8;
        },
        120s));
    ASSERT_TRUE(p.run_until([&] { return p.client().a().buffered_amount(1).value() == 0; }));
}

TEST(Association, SilentPeerEndsInLostAfterTheRetransmissionLimits) {
    SimPair p;
    ASSERT_TRUE(p.established());
    const Instant silent_from = p.now();
    // Nothing is outstanding at this point, so only unanswered heartbeats can reveal that the peer
    // is gone.
    p.link().drop = [](int, std::span<const std::uint8_t>) { return true; };
    ASSERT_TRUE(p.run_until([&] { return p.client().count<event::AssociationLost>() > 0; }, 3600s));
    EXPECT_EQ(p.client().last<event::AssociationLost>()->reason, LostReason::TooManyRetransmissions);
    // Eleven unanswered heartbeats, each after the interval or a backed-off RTO.
    EXPECT_GT(p.now() - silent_from, 5min);
    EXPECT_EQ(p.client().a().state(), Association::State::Closed);
    // The endpoint no longer counts the association, though its state can still be read through
    // the client.
    EXPECT_EQ(p.client().endpoint->association_count(), 0u);
}

TEST(Association, LostDataEndsInLostWhenThePeerNeverAnswers) {
    SimPair p;
    ASSERT_TRUE(p.established());
    // Only the server's packets are lost: the data arrives, but no SACK for it gets back.
    p.link().drop = [](int from, std::span<const std::uint8_t>) { return from == 1; };
    ASSERT_TRUE(p.client().a().write(p.now(), 0, 51, pattern(10)));
    ASSERT_TRUE(p.run_until([&] { return p.client().count<event::AssociationLost>() > 0; }, 3600s));
    EXPECT_EQ(p.client().last<event::AssociationLost>()->reason, LostReason::TooManyRetransmissions);
    // Ten expiries are tolerated and the eleventh ends the association.
    EXPECT_EQ(p.client().a().stats().t3_expirations, 11u);
}

TEST(Association, ARetransmissionTimeoutSendsOnePacketThenWaitsForTheWindow) {
    SimPair p;
    ASSERT_TRUE(p.established());
    p.link().drop = [](int from, std::span<const std::uint8_t>) { return from == 0; };
    // Two messages of 1100 bytes do not fit one packet, so packets and messages can be counted
    // alike.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(p.client().a().write(p.now(), 1, 53, pattern(1100)));
    p.pump();
    // Dropped packets are counted as sent, so this is the size of the initial flight.
    const std::size_t first_flight = p.packets_sent(0);
    ASSERT_GE(first_flight, 3u) << "the initial window holds several packets";
    // The first T3-rtx expiry (after 1 s) leaves cwnd at one MTU; a chunk
    // goes again only while less than that is in flight, and nothing is
    // acknowledged, so the rest of the flight waits.
    p.run_for(1500ms);
    const auto stats = p.client().a().stats();
    // The first expiry doubles the RTO to 2 s, so the second is not due until about 3 s, well
    // after the 1.5 s run here.
    EXPECT_EQ(stats.t3_expirations, 1u);
    EXPECT_EQ(stats.cwnd, 1200u);
    EXPECT_LE(p.packets_sent(0) - first_flight, 2u);
    // A chunk may leave whenever the flight is below cwnd, so the flight can pass cwnd by up to
    // one packet.
    EXPECT_LT(stats.flight_size, stats.cwnd + 1200);
}

// After a long outage T3-rtx is backed off to a minute; once the owner
// knows the path works again, the data goes at once, and telling it so
// costs the association nothing of its error budget.
TEST(Association, RetransmitNowSendsTheOutstandingDataWithoutBackingOffOrCountingAnError) {
    SimPair p;
    ASSERT_TRUE(p.established());
    auto& a = p.client().a();
    p.link().drop = [](int, std::span<const std::uint8_t>) { return true; };
    ASSERT_TRUE(a.write(p.now(), 0, 51, pattern(500)));
    // Three expiries: the RTO has doubled to 8 s, and stays there.
    ASSERT_TRUE(p.run_until([&] { return a.stats().t3_expirations == 3; }, 3600s));
    EXPECT_EQ(a.stats().rto, 8s);
    a.retransmit_now(p.now());
    // These packets are taken straight from the association and not put on the link, so nothing
    // can acknowledge them.
    EXPECT_EQ(testing::transmit_all(a, p.now()).size(), 1u);
    EXPECT_EQ(a.stats().rto, 8s);
    // The timer starts afresh from this instant with the full backed-off RTO.
    EXPECT_EQ(a.poll_timeout(), p.now() + 8s);
    // Ten expiries: one more unanswered retransmission would end it.
    ASSERT_TRUE(p.run_until([&] { return a.stats().t3_expirations == 10; }, 3600s));
    const auto before = a.stats();
    // With ten expiries already counted, a single one of these rounds charged as an error would
    // close the association; five of them leave it established.
    for (int i = 0; i < 5; ++i) {
        a.retransmit_now(p.now());
        auto out = testing::transmit_all(a, p.now());
        ASSERT_EQ(out.size(), 1u) << "the earliest outstanding DATA, once";
        EXPECT_TRUE(std::holds_alternative<DataChunk>(Packet::decode(out[0])->chunks.at(0)));
    }
    EXPECT_TRUE(a.is_established());
    EXPECT_EQ(a.stats().rto, before.rto);
    EXPECT_EQ(a.stats().t3_expirations, before.t3_expirations);

    // Clears the drop function, so the link delivers again.
    p.link().drop = nullptr;
    const Instant restored = p.now();
    a.retransmit_now(p.now());
    std::vector<Message> got;
    ASSERT_TRUE(p.run_until([&] {
        for (auto& m : drain(p.server().a(), 0)) got.push_back(std::move(m));
        return !got.empty();
    }));
    EXPECT_LE(p.now() - restored, 10ms) << "one way across the link, not the backed-off timer";
    EXPECT_EQ(got[0].data, pattern(500));
    ASSERT_TRUE(p.run_until([&] { return a.buffered_amount(0).value() == 0; }, 1s));
    // An idle association has nothing to resend.
    a.retransmit_now(p.now());
    // The zero buffered amount above means that all data was acknowledged, so there is no chunk
    // left to choose.
    EXPECT_TRUE(testing::transmit_all(a, p.now()).empty());
}

TEST(Association, UnansweredInitEndsInInitFailed) {
    SimPair p;
    // Set before established() runs the handshake, so even the first INIT is lost.
    p.link().drop = [](int, std::span<const std::uint8_t>) { return true; };
    ASSERT_TRUE(p.run_until([&] { return p.client().count<event::AssociationLost>() > 0; }, 3600s));
    EXPECT_EQ(p.client().last<event::AssociationLost>()->reason, LostReason::InitFailed);
    EXPECT_EQ(p.packets_sent(0), 9u);  // the INIT and eight retransmissions
}

TEST(Association, ShutdownFromEitherSideEndsBoth) {
    for (int side : {0, 1}) {
        SCOPED_TRACE(side);
        SimPair p;
        ASSERT_TRUE(p.established());
        auto& closer = side == 0 ? p.client() : p.server();
        auto& other = side == 0 ? p.server() : p.client();
        ASSERT_TRUE(closer.a().write(p.now(), 2, 51, pattern(20'000)));
        // Called while the 20,000 bytes are still queued: shutdown has to deliver them first,
        // though it refuses new writes at once.
        ASSERT_TRUE(closer.a().shutdown(p.now()));
        EXPECT_EQ(closer.a().write(p.now(), 2, 51, pattern(1)).error(), SctpError::NotEstablished);
        ASSERT_TRUE(p.run_until([&] {
            return closer.count<event::AssociationLost>() > 0 && other.count<event::AssociationLost>() > 0;
        }));
        EXPECT_EQ(closer.last<event::AssociationLost>()->reason, LostReason::ShutdownComplete);
        EXPECT_EQ(other.last<event::AssociationLost>()->reason, LostReason::ShutdownComplete);
        // What was written before the shutdown arrived, and stays readable.
        auto got = drain(other.a(), 2);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].data, pattern(20'000));
    }
}

TEST(Association, ShutdownIsRefusedWhileSettingUp) {
    SimPair p;
    // No packet has moved yet, so the association is still waiting for its handshake.
    EXPECT_EQ(p.client().a().shutdown(p.now()).error(), SctpError::StillSettingUp);
    ASSERT_TRUE(p.established());
    EXPECT_TRUE(p.client().a().shutdown(p.now()));
}

TEST(Association, AbortReachesThePeerWithItsReason) {
    SimPair p;
    ASSERT_TRUE(p.established());
    p.client().a().abort("going away");
    ASSERT_TRUE(p.run_until([&] { return p.server().count<event::AssociationLost>() > 0; }));
    EXPECT_EQ(p.server().last<event::AssociationLost>()->reason, LostReason::AbortedByPeer);
    // The detail joins the name of the error cause with the text given to abort(); the side that
    // aborted reports its own reason instead.
    EXPECT_EQ(p.server().last<event::AssociationLost>()->detail, "User-Initiated Abort: going away");
    EXPECT_EQ(p.client().last<event::AssociationLost>()->reason, LostReason::LocalAbort);
}

TEST(Association, PacketsWithAWrongTagOrBrokenBytesChangeNothing) {
    SimPair p;
    ASSERT_TRUE(p.established());
    auto& s = p.server().a();
    // An ABORT with a wrong verification tag, and one with a bad checksum.
    std::vector<Chunk> abort{AbortChunk{false, {}}};
    auto forged = encode_packet(CommonHeader{5000, 5000, s.local_tag() + 1}, abort);
    p.inject(1, forged);
    auto broken = encode_packet(CommonHeader{5000, 5000, s.local_tag()}, abort);
    broken[5] ^= 0x40;
    p.inject(1, broken);
    // An ABORT that was accepted would have closed the association by now.
    EXPECT_TRUE(s.is_established());
    // DATA with a wrong tag is not acknowledged and not delivered.
    DataChunk d;
    d.tsn = 12345;
    d.beginning = d.ending = true;
    std::vector<std::uint8_t> payload{1, 2, 3};
    d.payload = payload;
    std::vector<Chunk> data{d};
    p.inject(1, encode_packet(CommonHeader{5000, 5000, s.local_tag() ^ 0xffff}, data));
    // Accepted DATA would have brought the stream into being. The ordinary write that follows
    // shows that the real sequence of TSNs was not disturbed.
    EXPECT_FALSE(s.has_stream(0));
    ASSERT_TRUE(p.client().a().write(p.now(), 0, 51, pattern(10)));
    ASSERT_TRUE(p.run_until([&] { return drain(s, 0).size() == 1; }));
}

TEST(Association, ForwardTsnMovesTheCumulativeTsnHoweverFarItJumps) {
    SimPair p;
    ASSERT_TRUE(p.established());
    std::optional<std::uint32_t> first_tsn;
    // Serves as a tap and not as a filter: it always returns false, so nothing is dropped, and
    // notes the TSN of the client's first DATA chunk.
    p.link().drop = [&](int from, std::span<const std::uint8_t> bytes) {
        auto packet = Packet::decode(bytes);
        for (const auto& c : packet->chunks) {
            if (auto* d = std::get_if<DataChunk>(&c); d && from == 0 && !first_tsn) first_tsn = d->tsn;
        }
        return false;
    };
    ASSERT_TRUE(p.client().a().write(p.now(), 0, 51, pattern(10)));
    ASSERT_TRUE(p.run_until([&] { return drain(p.server().a(), 0).size() == 1; }));
    ASSERT_TRUE(first_tsn);

    // Far past what gap blocks can describe (65,535 TSNs).
    auto& s = p.server().a();
    const std::uint32_t new_cum = *first_tsn + 100'000;
    std::vector<Chunk> forward{ForwardTsnChunk{new_cum, {}}};
    p.inject(1, encode_packet(CommonHeader{5000, 5000, s.local_tag()}, forward));
    DataChunk d;
    d.tsn = new_cum + 1;
    // One chunk holds the whole message, and being unordered it is delivered without waiting for
    // its turn in the stream's sequence.
    d.unordered = d.beginning = d.ending = true;
    d.ppid = 51;
    std::vector<std::uint8_t> payload{7};
    d.payload = payload;
    std::vector<Chunk> data{d};
    p.inject(1, encode_packet(CommonHeader{5000, 5000, s.local_tag()}, data));
    // Had the jump been refused, this chunk would lie 100,001 past the first TSN instead of
    // directly after the cumulative one.
    EXPECT_EQ(drain(s, 0).size(), 1u) << "the chunk after the new cumulative TSN is taken";
}

TEST(Association, DataOnAStreamPastTheNegotiatedCountIsReportedNotDelivered) {
    TransportConfig server;
    server.inbound_streams = 4;
    SimPair p({}, server);
    ASSERT_TRUE(p.established());
    // The smaller side wins: the client would use 1024 streams, but the server accepts 4. Ids 0 to
    // 3 are usable, and 4 is the first that write refuses.
    EXPECT_EQ(p.client().a().outbound_streams(), 4);
    EXPECT_EQ(p.client().a().write(p.now(), 4, 51, pattern(3)).error(), SctpError::InvalidStream);
}

}  // namespace
}  // namespace pelago::sctp
