/*
 * Checks the packetizers for H.265, H.266, VP8, VP9, AV1 and audio, and the texts of their errors.
 * Each test feeds small synthetic frames and compares descriptor bytes, sizes or log lines with
 * values worked out by hand. Several packetizers count across calls (DONL, picture ids,
 * TL0PICIDX), so those checks depend on how many frames or units the same object has already
 * taken.
 */
#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "media/packet/hevc_family.hpp"
#include "media/packet/vpx_av1.hpp"

namespace pelago {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes with_start(std::initializer_list<Bytes> units) {
    Bytes out;
    for (const auto& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}
// The type sits in bits 1 to 6 of the first byte, and the second byte 0x01 means temporal id 0.
// The size must be at least 2 for this two byte header.
Bytes h265_nal(std::uint8_t type, std::size_t size) {
    Bytes b(size, 0x11);
    b[0] = static_cast<std::uint8_t>(type << 1);
    b[1] = 0x01;
    return b;
}

TEST(H265, ClampsTheMtuAndAggregatesParameterSets) {
    halvern::log::ScopedCapture cap;
    H265Packetizer p(std::nullopt);
    auto out = p.packetize(1500, with_start({h265_nal(32, 20), h265_nal(33, 30), h265_nal(34, 10), h265_nal(19, 3000)}));
    ASSERT_TRUE(out);
    EXPECT_EQ(cap->count("MTU 1500 exceeds MAX_PACKET_SIZE 1200, clamping to 1200"), 1u);
    ASSERT_GE(out->size(), 4u);
    EXPECT_EQ(((*out)[0][0] >> 1) & 0x3F, 48);  // aggregation packet
    // A two byte payload header, a two byte size for each of the three sets, then the sets
    // themselves: 2 + 6 + 60 = 68.
    EXPECT_EQ((*out)[0].size(), 2u + 3 * 2 + 20 + 30 + 10);
    for (std::size_t i = 1; i < out->size(); ++i) {
        EXPECT_LE((*out)[i].size(), 1200u);
        EXPECT_EQ(((*out)[i][0] >> 1) & 0x3F, 49);  // fragmentation unit
    }
    // The third byte is the fragment header: 0x80 marks the start, 0x40 the end, and the low six
    // bits keep the original type 19.
    EXPECT_EQ((*out)[1][2], 0x80 | 19);
    EXPECT_EQ(out->back()[2], 0x40 | 19);
}

// A fragment spends two bytes on the payload header and one on the fragment header, so 4 is the
// least MTU that carries any data. The failure shows in the log and an empty result, not in an
// error.
TEST(H265, TooSmallMtu) {
    halvern::log::ScopedCapture cap;
    H265Packetizer p(std::nullopt);
    EXPECT_TRUE(p.packetize(3, with_start({h265_nal(19, 30)}))->empty());
    EXPECT_EQ(cap->count("MTU 3 too small for H.265 fragmentation (min 4) - cannot fragment"), 1u);
}

// DONL adds two bytes after the unit's header, so 10 becomes 12. Numbering starts at 0, not at the
// value given to the constructor, and goes up by one for each unit.
TEST(H265, DonlNumbersEveryUnit) {
    H265Packetizer p(std::uint16_t{1});
    auto out = p.packetize(1200, with_start({h265_nal(1, 10), h265_nal(1, 10)}));
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ((*out)[0].size(), 12u);
    EXPECT_EQ((*out)[0][2], 0);
    EXPECT_EQ((*out)[0][3], 0);
    EXPECT_EQ((*out)[1][3], 1);
}

TEST(H266, SkipsReservedTypes) {
    halvern::log::ScopedCapture cap;
    H266Packetizer p(std::nullopt);
    // In H.266 the type is in the top five bits of the second byte, hence the shift by 3.
    Bytes reserved = {0x00, 28 << 3, 1, 2};
    Bytes slice = {0x00, static_cast<std::uint8_t>(1 << 3 | 1), 5, 5, 5};
    auto out = p.packetize(1200, with_start({reserved, slice}));
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0], slice);
    EXPECT_EQ(cap->count("H266-PKT skipping reserved NAL type 28 in input bitstream"), 1u);
}

TEST(Vp8, DescriptorsAndPictureIds) {
    Vp8Packetizer plain(false);
    // The one byte descriptor leaves 10 bytes of each 11, so 25 splits into 10 + 10 + 5. The S bit
    // 0x10 is set on the first payload alone.
    auto out = plain.packetize(11, Bytes(25, 7));
    ASSERT_EQ(out->size(), 3u);
    EXPECT_EQ((*out)[0][0], 0x10);
    EXPECT_EQ((*out)[1][0], 0x00);
    EXPECT_EQ((*out)[2].size(), 1u + 5);
    Vp8Packetizer ids(true);
    auto first = ids.packetize(100, Bytes(10, 7));
    EXPECT_EQ((*first)[0], (Bytes{0x90, 0x80, 0x00, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}));
    // The first frame took id 0 and these 199 take 1 to 199, so the next gets 200. Above 127 an id
    // no longer fits in seven bits and uses the two byte form, whose top bit is set: 0x80, 200.
    for (int i = 1; i < 200; ++i) (void)ids.packetize(100, Bytes(1, 7));
    auto later = ids.packetize(100, Bytes(1, 7));
    EXPECT_EQ((*later)[0], (Bytes{0x90, 0x80, 0x80, 200, 7}));
}

TEST(Vp9, KeyframeDescriptor) {
    Vp9Packetizer p(true, 0x1234);
    Bytes key(20, 0);
    key[0] = 0x80;  // frame marker 2, profile 0, key frame
    auto out = p.packetize(18, key);
    ASSERT_EQ(out->size(), 2u);
    // The bits are I (picture id), L (layer indices), B (frame start) and V (scalability
    // structure). The id 0x1234 follows in two bytes with the top bit set to say it is the long
    // form.
    EXPECT_EQ((*out)[0][0], 0x80 | 0x20 | 0x08 | 0x02);
    EXPECT_EQ((*out)[0][1], 0x80 | 0x12);
    EXPECT_EQ((*out)[0][2], 0x34);
    EXPECT_EQ((*out)[0].size(), 6u + 10);
    EXPECT_EQ((*out)[1][0], 0x80 | 0x20 | 0x04);
    Bytes delta(5, 0);
    delta[0] = 0x84;  // frame type 1
    auto next = p.packetize(100, delta);
    // P (0x40) marks the delta frame as predicted from earlier ones, and B and E are both set
    // because one payload holds it whole. V is absent, as this is no key frame.
    EXPECT_EQ((*next)[0][0], 0x80 | 0x40 | 0x20 | 0x08 | 0x04);
    EXPECT_EQ((*next)[0][2], 0x35);
    EXPECT_EQ((*next)[0][4], 1);  // TL0PICIDX advanced
}

TEST(Av1, AggregatesAndFragments) {
    // Temporal delimiter, sequence header (size field), frame OBU (size field).
    Bytes tu = {0x12, 0x00, 0x0A, 0x03, 1, 2, 3, 0x32, 0x05, 9, 9, 9, 9, 9};
    Av1Packetizer p;
    auto out = p.packetize(100, tu);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    // 0x28 says two elements (W = 2) and a new sequence (N). The delimiter is dropped and the size
    // fields go, turning 0x0A into 0x08 and 0x32 into 0x30. Just the first element needs a length,
    // 4, as the last runs to the end.
    EXPECT_EQ((*out)[0], (Bytes{0x28, 0x04, 0x08, 1, 2, 3, 0x30, 9, 9, 9, 9, 9}));
    auto small = p.packetize(5, tu);
    ASSERT_TRUE(small);
    for (const auto& pl : *small) EXPECT_LE(pl.size(), 5u);
    EXPECT_EQ((*small)[0][0] & 0x08, 0x08);
    // Y (0x40) promises that the last element continues in the next payload, so the final one must
    // not set it.
    EXPECT_EQ(small->back()[0] & 0x40, 0);
    // The OBU claims 9 bytes but one follows, which is an error and not a shortened OBU.
    Bytes truncated = {0x32, 0x09, 1};
    EXPECT_EQ(p.packetize(100, truncated).error().kind(), PacketError::Kind::ErrShortPacket);
}

// At an MTU of 4, Opus input is cut into 4 + 4 + 2, while comfort noise of the same length is
// refused. The null codec passes its 10 bytes on whole, whatever the MTU.
TEST(Audio, CuttingAndWhole) {
    auto opus = make_packetizer(Codec::Opus);
    EXPECT_EQ(opus->packetize(4, Bytes(10, 1))->size(), 3u);
    EXPECT_EQ(opus->marker_rule(), MarkerRule::FromFrame);
    auto cn = make_packetizer(Codec::Cn);
    EXPECT_EQ(cn->packetize(4, Bytes(10, 1)).error().text(), "Payload exceeds the MTU");
    EXPECT_EQ(cn->marker_rule(), MarkerRule::Never);
    auto dtmf = make_packetizer(Codec::TelephoneEvent);
    EXPECT_EQ(dtmf->packetize(4, Bytes(4, 1))->size(), 1u);
    auto null = make_packetizer(Codec::Null);
    EXPECT_EQ(null->packetize(4, Bytes(10, 1))->at(0).size(), 10u);
}

TEST(PacketError, Texts) {
    EXPECT_EQ(PacketError::stap_a_size_larger_than_buffer(9, 3).text(), "H264 StapA size larger than buffer: 9 > 3");
    EXPECT_EQ(PacketError::nalu_type_is_not_handled(30).text(), "H264 NALU type is not handled: 30");
    EXPECT_EQ(PacketError::invalid_telephone_event("short").text(), "Invalid telephone event: short");
    EXPECT_EQ(PacketError(PacketError::Kind::ErrH265PACIPHESTooLong).text(),
              "H265 PACI PHES field exceeds maximum size of 31 bytes");
}

}  // namespace
}  // namespace pelago
