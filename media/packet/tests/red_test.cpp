/*
 * Checks how earlier audio payloads are repeated inside later ones as RED (RFC 2198) blocks. Each
 * wrap puts out the new payload, preceded by those earlier ones its distances select, and
 * remembers the new one for later calls, so the order of calls and their timestamps decide the
 * result. Expected bytes are built by hand from block headers, and one test also reads the wrapped
 * payload back.
 */
#include <gtest/gtest.h>

#include <string>

#include "media/packet/depacketizer.hpp"
#include "media/packet/red.hpp"
#include "media/packet/tests/payloads.hpp"
#include "media/rtp/header.hpp"

namespace pelago {
namespace {

using Bytes = std::vector<std::uint8_t>;
using packet_fixture::cat;

Bytes bytes_of(std::size_t n, std::uint8_t fill) { return Bytes(n, fill); }

// A redundant block header: F bit, payload type, offset, length.
Bytes block_header(Pt pt, std::uint16_t offset, std::size_t len) {
    return {static_cast<std::uint8_t>(0x80 | pt), static_cast<std::uint8_t>(offset >> 6),
            static_cast<std::uint8_t>(((offset & 0x3f) << 2) | (len >> 8)), static_cast<std::uint8_t>(len & 0xff)};
}

TEST(RedWrap, CarriesTheLastPayloadWithDistanceOne) {
    RedHistory red({});
    const Bytes first = bytes_of(40, 1), second = bytes_of(30, 2);
    EXPECT_EQ(red.wrap(111, 1000, first, 1200), cat({{111}, first})) << "nothing earlier yet";
    const Bytes wrapped = red.wrap(111, 1960, second, 1200);
    // The offset is the timestamp difference, 1960 - 1000 = 960. The primary's header is the
    // single byte 111 with the F bit clear, which ends the headers, and the data follows in the
    // same order as they do.
    EXPECT_EQ(wrapped, cat({block_header(111, 960, 40), {111}, first, second}));
    EXPECT_EQ(red.kept(), 1u);

    RtpHeader h;
    const auto back = red_depacketize(wrapped, 111, h);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->redundant.size(), 1u);
    EXPECT_EQ(back->redundant[0].timestamp_offset, 960);
    EXPECT_EQ(Bytes(back->redundant[0].data.begin(), back->redundant[0].data.end()), first);
    EXPECT_EQ(Bytes(back->primary.begin(), back->primary.end()), second);
}

TEST(RedWrap, LeavesOutWhatTheBlockHeaderCannotSayOrTheRoomCannotHold) {
    struct Case {
        std::string name;
        std::size_t earlier_len;
        std::uint32_t earlier_time;
        std::size_t limit;
        bool carried;
    };
    // 1023 and 16383 are the largest values that 10 and 14 bits hold. For the room, the primary
    // takes 1 + 20 bytes and the earlier block 4 + 10, so 35 is just enough and 34 is not.
    const std::vector<Case> cases = {
        {"1023 bytes", 1023, 1000, 1200 + 1024, true},
        {"1024 bytes", 1024, 1000, 1200 + 1024, false},
        {"16383 behind", 10, 17383 - 16383, 1200, true},
        {"16384 behind", 10, 17383 - 16384, 1200, false},
        {"exactly fits", 10, 1000, 1 + 20 + 14, true},
        {"a byte short", 10, 1000, 1 + 20 + 13, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RedHistory red({1});
        (void)red.wrap(111, c.earlier_time, bytes_of(c.earlier_len, 1), 4096);
        const auto out = red.wrap(111, 17383, bytes_of(20, 2), c.limit);
        // A block that can't be carried is left out without an error, and the primary still goes
        // out behind its one byte header.
        EXPECT_EQ(out.size(), c.carried ? 4 + 1 + c.earlier_len + 20 : 1 + 20u);
        EXPECT_EQ((out[0] & 0x80) != 0, c.carried);
    }
}

TEST(RedWrap, PutsTheMostDistantFirstAndFollowsNewDistances) {
    RedHistory red({1, 2});
    (void)red.wrap(111, 0, bytes_of(3, 1), 1200);
    (void)red.wrap(111, 960, bytes_of(4, 2), 1200);
    const auto out = red.wrap(111, 1920, bytes_of(5, 3), 1200);
    EXPECT_EQ(out, cat({block_header(111, 1920, 3), block_header(111, 960, 4), {111}, bytes_of(3, 1), bytes_of(4, 2),
                        bytes_of(5, 3)}));
    EXPECT_EQ(red.kept(), 2u);

    // The room stops the collection at the first block that does not fit,
    // even when a later (more distant) one would.
    RedHistory tight({1, 2});
    (void)tight.wrap(111, 0, bytes_of(3, 1), 1200);
    (void)tight.wrap(111, 960, bytes_of(50, 2), 1200);
    // Past the primary's 1 + 5 bytes, 10 are left. The block at distance 1 needs 4 + 50, so it
    // ends the search, though the one at distance 2 would need just 4 + 3.
    EXPECT_EQ(tight.wrap(111, 1920, bytes_of(5, 3), 1 + 5 + 10).size(), 1 + 5u);

    // New distances take effect on the stored history at once, without waiting for the next wrap.
    red.set_distances({1});
    EXPECT_EQ(red.kept(), 1u) << "trimmed to the last distance";
    red.set_distances({0});
    EXPECT_EQ(red.kept(), 0u);
    EXPECT_EQ(red.wrap(111, 2880, bytes_of(2, 4), 1200), cat({{111}, bytes_of(2, 4)})) << "distance 0 carries nothing";
}

}  // namespace
}  // namespace pelago
