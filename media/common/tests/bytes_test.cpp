/*
 * Checks big-endian reading and writing of integers from 8 to 64 bits wide against fixed byte
 * strings. One 26-byte sequence is produced by a growing Appender, a bounded Writer and the plain
 * store functions, then read back through Reader and by offset. The remaining tests cover the
 * edges: reads and writes that run out of room, errors that stick, patching of bytes already
 * written, and padding to four.
 */
#include "media/common/bytes.hpp"

#include <gtest/gtest.h>

#include <array>

namespace pelago::be {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every width, written by all three writers and read back by both readers.
TEST(Bytes, EveryWidthRoundTripsInNetworkOrder) {
    // The widths add up to 1 + 2 + 3 + 4 + 6 + 8 + 2 = 26, and each byte is its offset plus one,
    // so a swapped or shifted byte shows in the comparison.
    const Bytes expected = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d,
                            0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a};
    Bytes grown;
    Appender a(grown);
    a.u8(0x01);
    a.u16(0x0203);
    a.u24(0x040506);
    a.u32(0x0708090a);
    a.u48(0x0b0c0d0e0f10);
    a.u64(0x1112131415161718);
    a.u16(0x191a);
    EXPECT_EQ(grown, expected);

    Bytes fixed(expected.size());
    Writer w(fixed);
    w.u8(0x01);
    w.u16(0x0203);
    w.u24(0x040506);
    w.u32(0x0708090a);
    w.u48(0x0b0c0d0e0f10);
    w.u64(0x1112131415161718);
    w.u16(0x191a);
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.written(), expected.size());
    EXPECT_EQ(fixed, expected);

    Bytes stored(expected.size());
    std::uint8_t* p = stored.data();
    p[0] = 0x01;
    store_u16(p + 1, 0x0203);
    store_u24(p + 3, 0x040506);
    store_u32(p + 6, 0x0708090a);
    store_u48(p + 10, 0x0b0c0d0e0f10);
    store_u64(p + 16, 0x1112131415161718);
    store_u16(p + 24, 0x191a);
    EXPECT_EQ(stored, expected);

    Reader r(expected);
    EXPECT_EQ(r.u8(), 0x01);
    EXPECT_EQ(r.u16(), 0x0203);
    EXPECT_EQ(r.u24(), 0x040506u);
    EXPECT_EQ(r.u32(), 0x0708090au);
    EXPECT_EQ(r.u48(), 0x0b0c0d0e0f10u);
    EXPECT_EQ(r.u64(), 0x1112131415161718u);
    EXPECT_EQ(r.u16(), 0x191a);
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.empty());

    EXPECT_EQ(u24_at(expected, 3), 0x040506u);
    EXPECT_EQ(u48_at(expected, 10), 0x0b0c0d0e0f10u);
    EXPECT_EQ(u64_at(expected, 16), 0x1112131415161718u);
    // Bits above the field's width are not written.
    store_u24(p, 0xff'abcdef);
    // Of 0xffabcdef only ab, cd and ef land in p[0] to p[2]; p[3] keeps the 0x04 stored earlier.
    EXPECT_EQ(load_u24(p), 0xabcdefu);
    EXPECT_EQ(p[3], 0x04);
}

TEST(Bytes, ShortReadFailsAndStaysFailed) {
    const Bytes three = {0xaa, 0xbb, 0xcc};
    Reader r(three);
    EXPECT_EQ(r.u16(), 0xaabb);
    EXPECT_EQ(r.u16(), 0);  // one byte left: nothing is read
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.offset(), 2u);
    EXPECT_EQ(r.u8(), 0);  // a failed reader yields nothing more, even what fits
    EXPECT_TRUE(r.bytes(1).empty());

    Reader s(three);
    EXPECT_EQ(s.bytes(2).size(), 2u);
    // One byte is left, and a request for two yields an empty span, not a shorter one.
    EXPECT_TRUE(s.bytes(2).empty());
    EXPECT_FALSE(s.ok());

    Reader t(three);
    t.skip(1);
    EXPECT_EQ(t.rest().size(), 2u);
    EXPECT_TRUE(t.ok());
    EXPECT_TRUE(t.empty());
}

TEST(Bytes, WriterNeverPassesItsSpan) {
    std::array<std::uint8_t, 6> buf{};
    buf.fill(0xee);
    // The Writer sees five of the six bytes: buf[5] is a guard outside its span, and buf[4] is the
    // room that the refused u16 must leave alone.
    Writer w(std::span<std::uint8_t>(buf).first(5));
    w.u32(0x01020304);
    w.u16(0x0506);  // one byte of room: nothing is written
    EXPECT_FALSE(w.ok());
    w.u8(0x07);
    EXPECT_EQ(w.written(), 4u);
    EXPECT_EQ(buf[4], 0xee);
    EXPECT_EQ(buf[5], 0xee);

    std::array<std::uint8_t, 4> small{};
    Writer p(small);
    p.u16(0);
    p.patch_u16(0, 0xbeef);
    EXPECT_TRUE(p.ok());
    EXPECT_EQ(load_u16(small.data()), 0xbeef);
    // Bytes 1 and 2 would be patched but only 0 and 1 are written, so this is refused although the
    // array has four.
    p.patch_u16(1, 1);  // reaches past what was written
    EXPECT_FALSE(p.ok());
}

TEST(Bytes, AppenderPadsAndPatches) {
    Bytes out = {9};
    Appender a(out);
    a.u16(0);
    a.bytes(std::array<std::uint8_t, 2>{1, 2});
    a.pad4();
    // 1 + 2 + 2 = 5 bytes grow to 8; the byte present before the Appender counts too, here and in
    // the patch offset below.
    EXPECT_EQ(out.size(), 8u);
    a.pad4();
    EXPECT_EQ(out.size(), 8u);
    a.patch_u16(1, 0x1234);
    EXPECT_EQ(out, (Bytes{9, 0x12, 0x34, 1, 2, 0, 0, 0}));
    EXPECT_EQ(padded4(0), 0u);
    EXPECT_EQ(padded4(5), 8u);
}

}  // namespace
}  // namespace pelago::be
