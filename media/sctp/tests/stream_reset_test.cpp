#include <gtest/gtest.h>

#include "media/sctp/tests/sctp_pair.hpp"

namespace pelago::sctp {
namespace {

using namespace std::chrono_literals;
using testing::drain;
using testing::pattern;
using testing::SimPair;

// A data channel closes as RFC 8831 says: each side resets its outgoing
// stream; the side that is asked answers with its own reset.
TEST(StreamReset, ClosingFromEitherSideResetsBothDirections) {
    for (int side : {0, 1}) {
        SCOPED_TRACE(side);
        SimPair p;
        ASSERT_TRUE(p.established());
        auto& closer = side == 0 ? p.client() : p.server();
        auto& other = side == 0 ? p.server() : p.client();
        ASSERT_TRUE(closer.a().write(p.now(), 7, 51, pattern(100)));
        ASSERT_TRUE(p.run_until([&] { return drain(other.a(), 7).size() == 1; }));
        ASSERT_TRUE(other.a().write(p.now(), 7, 51, pattern(50)));

        ASSERT_TRUE(closer.a().reset_stream(7));
        EXPECT_TRUE(closer.a().reset_pending(7));
        EXPECT_EQ(closer.a().write(p.now(), 7, 51, pattern(1)).error(), SctpError::StreamResetPending);
        ASSERT_TRUE(p.run_until([&] { return other.count<event::StreamFinished>() == 1; }));
        // The other side closes its outgoing stream in turn.
        ASSERT_TRUE(other.a().reset_stream(7));
        ASSERT_TRUE(p.run_until([&] {
            return closer.count<event::StreamResetComplete>() == 1 && other.count<event::StreamResetComplete>() == 1 &&
                   closer.count<event::StreamFinished>() == 1;
        }));
        EXPECT_FALSE(closer.a().reset_pending(7));
        // What the other side wrote before its reset still arrived.
        EXPECT_EQ(drain(closer.a(), 7).size(), 1u);
        // The stream starts afresh and carries a new channel.
        ASSERT_TRUE(closer.a().write(p.now(), 7, 51, pattern(9)));
        ASSERT_TRUE(p.run_until([&] { return drain(other.a(), 7).size() == 1; }));
    }
}

TEST(StreamReset, RequestWaitsForQueuedMessagesAndPeerWaitsForMissingTsns) {
    SimPair p;
    ASSERT_TRUE(p.established());
    // Every second data packet from the client is lost once, so the
    // request's last TSN runs ahead of what the server has.
    int n = 0;
    p.link().drop = [&](int from, std::span<const std::uint8_t> bytes) {
        return from == 0 && bytes.size() > 600 && (n++ % 2 == 0) && n < 10;
    };
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(p.client().a().write(p.now(), 2, 51, pattern(1000, static_cast<std::uint8_t>(i))));
    ASSERT_TRUE(p.client().a().reset_stream(2));
    std::vector<Message> got;
    ASSERT_TRUE(p.run_until(
        [&] {
            for (auto& m : drain(p.server().a(), 2)) got.push_back(std::move(m));
            return p.client().count<event::StreamResetComplete>() == 1 &&
                   p.server().count<event::StreamFinished>() == 1;
        },
        120s));
    for (auto& m : drain(p.server().a(), 2)) got.push_back(std::move(m));
    ASSERT_EQ(got.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i].data, pattern(1000, static_cast<std::uint8_t>(i)));
}

TEST(StreamReset, RefusedBeforeEstablishmentAndForUnknownStreams) {
    SimPair p;
    EXPECT_EQ(p.client().a().reset_stream(1).error(), SctpError::NotEstablished);
    ASSERT_TRUE(p.established());
    EXPECT_EQ(p.client().a().reset_stream(1).error(), SctpError::StreamNotFound);
}

TEST(StreamReset, ResetsOfSeveralStreamsGoOutOneRequestAtATime) {
    SimPair p;
    ASSERT_TRUE(p.established());
    for (StreamId id : {1, 2, 3}) ASSERT_TRUE(p.client().a().open_stream(id));
    ASSERT_TRUE(p.client().a().reset_stream(1));
    p.pump();
    ASSERT_TRUE(p.client().a().reset_stream(2));
    ASSERT_TRUE(p.client().a().reset_stream(3));
    ASSERT_TRUE(p.run_until([&] { return p.client().count<event::StreamResetComplete>() == 3; }));
    EXPECT_EQ(p.server().count<event::StreamFinished>(), 3u);
}

}  // namespace
}  // namespace pelago::sctp
