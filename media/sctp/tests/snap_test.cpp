/*
 * Tests associations that start from INIT chunks handed over in the configuration instead of
 * exchanged on the wire. One test runs a whole pair this way and watches the link for handshake
 * packets; the others build and check single chunks, or connect with only half of the pair.
 */
#include "media/sctp/snap.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "media/sctp/tests/sctp_pair.hpp"

namespace pelago::sctp {
namespace {

using testing::drain;
using testing::pattern;
using testing::SimPair;

TEST(Snap, BothInitChunksStartTheAssociationEstablished) {
    int inits = 0;
    testing::LinkConfig link;
    // The SCTP common header takes 12 bytes, so byte 12 is the type of the packet's first chunk.
    // Returning false lets every packet through: the rule only counts.
    link.drop = [&](int, std::span<const std::uint8_t> bytes) {
        inits += bytes.size() > 12 && (bytes[12] == 1 || bytes[12] == 2 || bytes[12] == 10) ? 1 : 0;
        return false;
    };
    SimPair p({}, {}, link, 3, /*snap=*/true);
    // Nothing has been pumped yet, so this state comes from the two connect calls alone.
    EXPECT_TRUE(p.client().a().is_established());
    EXPECT_TRUE(p.server().a().is_established());
    EXPECT_EQ(p.client().a().peer_tag(), p.server().a().local_tag());
    p.pump();
    EXPECT_EQ(p.client().count<event::Connected>(), 1u);
    ASSERT_TRUE(p.client().a().write(p.now(), 1, 51, pattern(3000)));
    ASSERT_TRUE(p.server().a().write(p.now(), 2, 51, pattern(10)));
    ASSERT_TRUE(p.run_until([&] { return drain(p.server().a(), 1).size() == 1 && drain(p.client().a(), 2).size() == 1; }));
    // No INIT, INIT ACK or COOKIE ECHO went over the link.
    EXPECT_EQ(inits, 0);
}

TEST(Snap, BuiltChunksHaveNonzeroTagsAndCheck) {
    halvern::base::SeededRandom random(9);
    for (int i = 0; i < 20; ++i) {
        auto chunk = build_snap_init({}, random);
        ASSERT_TRUE(chunk);
        auto init = check_snap_init(*chunk);
        ASSERT_TRUE(init);
        EXPECT_NE(init->initiate_tag, 0u);
        EXPECT_TRUE(init->forward_tsn_supported);
        EXPECT_TRUE(init->supports(ReconfigChunk::kType));
    }
    halvern::base::FailingRandom broken;
    EXPECT_EQ(build_snap_init({}, broken).error(), SctpError::RandomUnavailable);
}

TEST(Snap, MalformedChunksAreRefused) {
    halvern::base::SeededRandom random(1);
    auto good = *build_snap_init({}, random);
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Row> rows;
    rows.push_back({"empty", {}});
    // The length field says 5 and matches the size, but the fixed part of an INIT takes 20 bytes.
    rows.push_back({"five bytes", {1, 0, 0, 5, 0}});
    auto wrong_type = good;
    wrong_type[0] = 2;
    rows.push_back({"INIT ACK type", wrong_type});
    auto zero_tag = good;
    // The tag follows the 4-byte chunk header; after it come the receive window in bytes 8 to 11
    // and the outbound stream count in 12 and 13.
    zero_tag[4] = zero_tag[5] = zero_tag[6] = zero_tag[7] = 0;
    rows.push_back({"zero tag", zero_tag});
    auto zero_streams = good;
    zero_streams[12] = zero_streams[13] = 0;
    rows.push_back({"zero outbound streams", zero_streams});
    auto trailing = good;
    // The first chunk's own length field stops short of these four bytes.
    trailing.insert(trailing.end(), {1, 0, 0, 4});
    rows.push_back({"a second chunk", trailing});
    auto cut = good;
    // The length field still counts the two bytes removed here.
    cut.resize(good.size() - 2);
    rows.push_back({"cut", cut});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(check_snap_init(row.bytes).error(), SctpError::InvalidSnapInit);
    }
}

TEST(Snap, ConnectWithOneChunkIsRefused) {
    halvern::base::SeededRandom random(2);
    auto endpoint = Endpoint::make({}, random);
    TransportConfig c;
    c.snap_local_init = *build_snap_init(c, random);
    EXPECT_EQ(endpoint->connect(c, RemoteAddress{1}, Instant{}).error(), SctpError::SnapNeedsBothInits);
}

TEST(Snap, AFiveByteChunkEncodesToEightCharacters) {
    std::vector<std::uint8_t> five{1, 2, 3, 4, 5};
    // Three bytes give four characters; the remaining two give three and one '=' of padding.
    auto text = halvern::base::base64_encode(five);
    EXPECT_EQ(text.size(), 8u);
    EXPECT_EQ(text.back(), '=');
}

}  // namespace
}  // namespace pelago::sctp
