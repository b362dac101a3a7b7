/*
 * Checks the fixed header on its own: which packets are accepted, which trace line goes with each
 * refusal, what a written header reads back as, and how padding is counted and added. Packets for
 * reading are mostly zero bytes from `fixed`, with single bytes changed so that one check at a
 * time fails.
 */
#include "media/rtp/header.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/log/capture_sink.hpp"

namespace pelago {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte 1 is payload type 96 with the marker clear. The remaining zeros also serve as an empty
// extension block when `b0` has the extension bit set.
Bytes fixed(std::uint8_t b0, std::size_t total) {
    Bytes b(total, 0);
    b[0] = b0;
    b[1] = 96;
    return b;
}

TEST(RtpHeader, MinimalPacket) {
    // 0x80 is version 2 with no flags and no CSRCs, so 12 bytes are just enough.
    auto b = fixed(0x80, 12);
    auto h = parse_rtp_header(b, ExtensionMap::standard());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->header_len, 12u);
    EXPECT_EQ(h->payload_type, 96);
}

TEST(RtpHeader, RefusedWithTraceText) {
    struct Row {
        const char* name;
        Bytes bytes;
        const char* text;
    };
    // Three CSRCs end at byte 24, past the 20 bytes present.
    auto csrc3 = fixed(0x83, 20);
    // The block header sits at bytes 12 to 15 and claims two words, 8 bytes, where only 4 are
    // left.
    auto ext_long = fixed(0x90, 20);
    ext_long[12] = 0xBE;
    ext_long[13] = 0xDE;
    ext_long[15] = 2;
    // One above the one-byte profile 0xBEDE; the log prints it in decimal as 48863.
    auto bedf = fixed(0x90, 16);
    bedf[12] = 0xBE;
    bedf[13] = 0xDF;
    auto p2000 = fixed(0x90, 16);
    p2000[12] = 0x20;
    const Row rows[] = {
        {"version 1", fixed(0x40, 12), "RTP version is not 2"},
        {"version 3", fixed(0xC0, 12), "RTP version is not 2"},
        {"short", fixed(0x80, 11), "RTP header too short < 12: 11"},
        {"csrc", csrc3, "RTP header invalid, not enough csrc"},
        {"no ext header", fixed(0x90, 14), "RTP bad header extension"},
        {"ext too long", ext_long, "RTP ext len larger than header 8 > 4"},
        {"profile BEDF", bedf, "Ignoring unknown RTP header extensions form: 48863"},
        {"profile 2000", p2000, "Ignoring unknown RTP header extensions form: 8192"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh capture for each row keeps an earlier row's line out of the count.
        halvern::log::ScopedCapture cap;
        EXPECT_FALSE(parse_rtp_header(row.bytes, ExtensionMap::standard()));
        EXPECT_EQ(cap->count(row.text), 1u);
    }
}

TEST(RtpHeader, ExtensionProfilesAccepted) {
    for (std::uint16_t profile : {0xBEDE, 0x1000, 0x100F}) {
        SCOPED_TRACE(profile);
        // The length field stays zero, so the header ends right after the block header, at 16.
        auto b = fixed(0x90, 16);
        b[12] = static_cast<std::uint8_t>(profile >> 8);
        b[13] = static_cast<std::uint8_t>(profile);
        auto h = parse_rtp_header(b, ExtensionMap::standard());
        ASSERT_TRUE(h);
        EXPECT_EQ(h->header_len, 16u);
    }
}

TEST(RtpHeader, WriteThenRead) {
    RtpHeader h;
    h.has_extension = true;
    h.marker = true;
    h.payload_type = 102;
    h.sequence_number = 0xBEEF;
    h.timestamp = 0x01020304;
    h.ssrc = 0xCAFEBABE;
    h.csrc_count = 2;
    h.csrc[0] = 7;
    h.csrc[1] = 9;
    h.ext_vals.transport_cc = 0x1234;
    h.ext_vals.mid = Mid::from_str("video0");
    std::array<std::uint8_t, 200> buf{};
    auto map = ExtensionMap::standard();
    std::size_t n = write_rtp_header(h, buf, map, beginning_of_time(halvern::base::ManualClock{}));
    EXPECT_EQ(n % 4, 0u);
    // 0x80 for the version, 0x10 for the extension bit and 2 CSRCs. Those CSRCs end at byte 20,
    // where the profile begins.
    EXPECT_EQ(buf[0], 0x92);
    EXPECT_EQ(buf[20], 0xBE);  // one-byte form
    auto back = parse_rtp_header(std::span(buf).first(n), map);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->header_len, n);
    EXPECT_TRUE(back->marker);
    EXPECT_EQ(back->sequence_number, 0xBEEF);
    EXPECT_EQ(back->csrc[1], 9u);
    EXPECT_EQ(back->ext_vals.transport_cc, 0x1234);
    EXPECT_EQ(back->ext_vals.mid->text(), "video0");
}

TEST(RtpHeader, NoBlockWithoutTheExtensionFlag) {
    RtpHeader h;
    // The value is set but the flag is not, so neither the block nor the extension bit may appear.
    h.ext_vals.transport_cc = 7;
    std::array<std::uint8_t, 64> buf{};
    EXPECT_EQ(write_rtp_header(h, buf, ExtensionMap::standard(), beginning_of_time(halvern::base::ManualClock{})), 12u);
    EXPECT_EQ(buf[0], 0x80);
}

TEST(RtpHeader, Unpadding) {
    RtpHeader h;
    h.has_padding = true;
    // A count of zero leaves all 3 bytes, while a count of 9 in a 2-byte payload is refused.
    Bytes zero_last = {1, 2, 0};
    EXPECT_EQ(unpadded_payload_len(h, zero_last), 3u);
    Bytes too_much = {1, 9};
    EXPECT_FALSE(unpadded_payload_len(h, too_much));
    Bytes fine = {1, 2, 2};
    EXPECT_EQ(unpadded_payload_len(h, fine), 1u);
}

TEST(RtpHeader, PadPacketSizes) {
    const std::pair<std::size_t, std::uint8_t> rows[] = {{1, 16}, {17, 32}, {240, 240}, {250, 240}};
    for (auto [wanted, expected] : rows) {
        SCOPED_TRACE(wanted);
        // Filling with 0xFF shows that the zeros at the start of the padding were really written.
        std::vector<std::uint8_t> buf(12 + 256, 0xFF);
        buf[0] = 0x80;
        EXPECT_EQ(pad_packet(buf, 12, wanted), expected);
        EXPECT_EQ(buf[0] & 0x20, 0x20);
        EXPECT_EQ(buf[12 + expected - 1], expected);
        EXPECT_EQ(buf[12], 0);
    }
}

}  // namespace
}  // namespace pelago
