/*
 * Tests the endpoint around the life of an association: the cookie handshake, packets that belong
 * to no association, limits on held data and the delayed SACK. The fixture plays the remote side
 * by hand, feeding encoded packets to handle_datagram and pulling answers with poll_transmit, one
 * per reply() call. The later tests need established associations, so they start from a SimPair
 * and then step in with hand-made or edited packets.
 */
#include "media/sctp/endpoint.hpp"

#include <gtest/gtest.h>

#include <array>

#include "media/sctp/tests/sctp_pair.hpp"

namespace pelago::sctp {
namespace {

using namespace std::chrono_literals;

// One side of a handshake done by hand against an endpoint.
class EndpointTest : public ::testing::Test {
protected:
    // Declared before server because members are initialised in declaration order and server's
    // initialiser uses it.
    halvern::base::SeededRandom random{5};
    Endpoint server = *Endpoint::make({}, random);
    Instant now = Instant{} + 1h;

    std::vector<std::uint8_t> init_packet(std::uint32_t tag = 0xABCD) {
        InitChunk init;
        init.initiate_tag = tag;
        init.a_rwnd = 100'000;
        init.outbound_streams = init.inbound_streams = 16;
        init.initial_tsn = 77;
        std::vector<Chunk> c{init};
        // An INIT travels with verification tag 0, as no tag has been agreed yet; initiate_tag is
        // what the endpoint must put in packets back.
        return encode_packet(CommonHeader{5000, 5000, 0}, c);
    }
    // The endpoint's next reply.
    std::optional<std::vector<std::uint8_t>> reply() {
        std::array<std::uint8_t, 2048> buffer;
        auto t = server.poll_transmit(now, buffer);
        if (!t) return std::nullopt;
        return std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + t->size);
    }
    // The INIT ACK the endpoint answered with.
    InitChunk init_ack() {
        // Takes the INIT ACK off the queue, so a later empty reply() means that nothing else was
        // sent.
        auto t = reply();
        EXPECT_TRUE(t);
        auto p = Packet::decode(*t);
        EXPECT_TRUE(p);
        return std::get<InitChunk>(p->chunks.at(0));
    }
    // The tag comes from the INIT ACK, while the cookie is passed separately so a test can damage
    // it and keep the rest valid.
    std::vector<std::uint8_t> cookie_echo(const InitChunk& ack, std::vector<std::uint8_t> cookie) {
        std::vector<Chunk> c{CookieEchoChunk{std::move(cookie)}};
        return encode_packet(CommonHeader{5000, 5000, ack.initiate_tag}, c);
    }
};

TEST_F(EndpointTest, InitIsAnsweredWithoutStateAndTheCookieMakesTheAssociation) {
    EXPECT_FALSE(server.handle_datagram(now, RemoteAddress{9}, init_packet()));
    // No association exists yet; what the endpoint needs to build one comes back in the cookie.
    EXPECT_EQ(server.association_count(), 0u);
    auto ack = init_ack();
    EXPECT_TRUE(ack.is_ack);
    EXPECT_NE(ack.initiate_tag, 0u);
    ASSERT_TRUE(ack.state_cookie);
    auto e = server.handle_datagram(now + 1s, RemoteAddress{9}, cookie_echo(ack, *ack.state_cookie));
    ASSERT_TRUE(e);
    auto* n = std::get_if<Endpoint::NewAssociation>(&*e);
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->association->is_established());
    EXPECT_EQ(n->association->peer_tag(), 0xABCDu);
    EXPECT_EQ(n->association->outbound_streams(), 16);
    // The COOKIE ACK is ready at once.
    auto out = testing::transmit_all(*n->association, now + 1s);
    ASSERT_EQ(out.size(), 1u);
    auto p = Packet::decode(out[0]);
    EXPECT_TRUE(std::holds_alternative<CookieAckChunk>(p->chunks.at(0)));
    EXPECT_EQ(p->header.verification_tag, 0xABCDu);
}

TEST_F(EndpointTest, ForgedOrStaleCookiesMakeNothing) {
    (void)server.handle_datagram(now, RemoteAddress{9}, init_packet());
    auto ack = init_ack();
    auto forged = *ack.state_cookie;
    // One flipped bit and one missing byte are both dropped without an answer. The clock has not
    // moved, so age plays no part.
    forged[10] ^= 1;
    EXPECT_FALSE(server.handle_datagram(now, RemoteAddress{9}, cookie_echo(ack, forged)));
    auto cut = *ack.state_cookie;
    cut.pop_back();
    EXPECT_FALSE(server.handle_datagram(now, RemoteAddress{9}, cookie_echo(ack, cut)));
    EXPECT_FALSE(reply());
    // Past its 60 s lifetime: "Stale Cookie Error".
    EXPECT_FALSE(server.handle_datagram(now + 61s, RemoteAddress{9}, cookie_echo(ack, *ack.state_cookie)));
    auto t = reply();
    ASSERT_TRUE(t);
    auto p = Packet::decode(*t);
    auto& error = std::get<ErrorChunk>(p->chunks.at(0));
    EXPECT_EQ(error.causes.at(0).code, static_cast<std::uint16_t>(CauseCode::StaleCookie));
    EXPECT_EQ(server.association_count(), 0u);
}

TEST_F(EndpointTest, OutOfTheBluePacketsGetTheirAnswerAndCannotFloodTheQueue) {
    std::vector<Chunk> sack{SackChunk{1, 1, {}, {}}};
    auto p = encode_packet(CommonHeader{5000, 5000, 1234}, sack);
    for (int i = 0; i < 1000; ++i) (void)server.handle_datagram(now, RemoteAddress{3}, p);
    std::size_t replies = 0;
    while (auto t = reply()) {
        auto r = Packet::decode(*t);
        auto& abort = std::get<AbortChunk>(r->chunks.at(0));
        EXPECT_TRUE(abort.tag_reflected);
        EXPECT_EQ(r->header.verification_tag, 1234u);
        ++replies;
    }
    // The queue is drained only after all 1000 packets, so 64 is the most replies it held.
    // Draining also leaves it empty for the ABORT check below.
    EXPECT_EQ(replies, 64u);
    // An ABORT out of the blue is not answered.
    std::vector<Chunk> abort{AbortChunk{}};
    (void)server.handle_datagram(now, RemoteAddress{3}, encode_packet(CommonHeader{5000, 5000, 1}, abort));
    EXPECT_FALSE(reply());
}

TEST(EndpointLimits, APeerCannotMakeTheReceiverHoldUnboundedData) {
    TransportConfig server;
    server.receive_window = 64 * 1024;
    testing::SimPair p({}, server);
    ASSERT_TRUE(p.established());
    auto& s = p.server().a();
    // Fragments that never complete, each at its own TSN past a hole, and
    // TSNs far past the window.
    std::vector<std::uint8_t> payload(100, 1);
    std::uint32_t base = 0;
    // The hook drops nothing; it records the TSN of DATA leaving side 0, the client.
    p.link().drop = [&](int from, std::span<const std::uint8_t> bytes) {
        auto packet = Packet::decode(bytes);
        for (const auto& c : packet->chunks) {
            if (const auto* d = std::get_if<DataChunk>(&c); d && from == 0) base = d->tsn;
        }
        return false;
    };
    {
        // Learn the client's last TSN from a first message.
        ASSERT_TRUE(p.client().a().write(p.now(), 0, 51, payload));
        ASSERT_TRUE(p.run_until([&] { return !testing::drain(s, 0).empty(); }));
        // An empty send buffer means the server has acknowledged base, so its cumulative TSN
        // stands there when the flood begins.
        ASSERT_TRUE(p.run_until([&] { return p.client().a().buffered_amount(0).value() == 0; }));
    }
    p.link().drop = [](int, std::span<const std::uint8_t>) { return true; };  // the real client is silent
    for (std::uint32_t i = 0; i < 3000; ++i) {
        std::vector<Chunk> chunks;
        for (int k = 0; k < 8; ++k) {
            DataChunk d;
            // TSN base + 1 is never sent, so the cumulative TSN cannot advance. For i = 1, k = 3
            // the result is base + 13; k = 7 adds half the TSN space, putting one chunk in eight
            // far away. The other 21000 chunks carry about 2.1 MB against a 64 KiB window.
            d.tsn = base + 2 + i * 8 + static_cast<std::uint32_t>(k) + 0x80000000u * (k == 7);
            d.stream_id = 1;
            d.beginning = true;  // never an end
            d.payload = payload;
            chunks.push_back(d);
        }
        p.inject(1, encode_packet(CommonHeader{5000, 5000, s.local_tag()}, chunks));
    }
    // Either the window or the gap limit stops it; nothing grows past them.
    EXPECT_GT(s.stats().receive_held_bytes, 32u * 1024);
    // The lower bound above shows that chunks were really held, so this limit is not met merely by
    // refusing them all.
    EXPECT_LE(s.stats().receive_held_bytes, 64u * 1024);
    EXPECT_TRUE(s.is_established());
}

TEST(EndpointTimers, DelayedSackFiresAtItsDeadlineNotBefore) {
    testing::SimPair p;
    ASSERT_TRUE(p.established());
    p.run_for(1s);
    auto& s = p.server().a();
    // One DATA packet: the SACK waits 200 ms.
    DataChunk d;
    d.tsn = 0;
    std::vector<std::uint8_t> payload{1};
    d.payload = payload;
    d.beginning = d.ending = true;
    ASSERT_TRUE(p.client().a().write(p.now(), 0, 51, payload));
    // Pulls the packet straight from the client, so the link does not carry it and the test can
    // edit it first.
    auto out = testing::transmit_all(p.client().a(), p.now());
    ASSERT_EQ(out.size(), 1u);
    auto packet = Packet::decode(out[0]);
    auto data = std::get<DataChunk>(packet->chunks.at(0));
    data.immediate = false;  // as a sender that does not ask for an immediate SACK
    std::vector<Chunk> again{data};
    auto e = p.server().endpoint->handle_datagram(p.now(), RemoteAddress{1},
                                                  encode_packet(packet->header, again));
    // The endpoint only routes here: handle_datagram returns the packet in a ForAssociation event,
    // and the association sees it through this call.
    s.handle_packet(p.now(), std::move(std::get<Endpoint::ForAssociation>(*e).packet));
    const Instant arrival = p.now();
    EXPECT_TRUE(testing::transmit_all(s, arrival).empty());
    ASSERT_EQ(s.poll_timeout(), arrival + 200ms);
    // One nanosecond early must send nothing; the same call at the deadline must release the SACK.
    s.handle_timeout(arrival + 200ms - 1ns);
    EXPECT_TRUE(testing::transmit_all(s, arrival + 200ms - 1ns).empty());
    s.handle_timeout(arrival + 200ms);
    auto sack = testing::transmit_all(s, arrival + 200ms);
    ASSERT_EQ(sack.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<SackChunk>(Packet::decode(sack[0])->chunks.at(0)));
}

}  // namespace
}  // namespace pelago::sctp
