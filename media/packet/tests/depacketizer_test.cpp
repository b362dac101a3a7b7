/*
 * Feeds hand-built RTP payloads to the depacketizers and compares the bytes written, the codec
 * info and the errors. Table tests give each case a fresh depacketizer, while the fragment tests
 * keep one across calls to look at the state it holds between packets. Round-trip tests send a
 * frame through the matching packetizer and expect the same bytes back. The RED test stands apart,
 * since that split is a free function which also rewrites the RTP header.
 */
#include "media/packet/depacketizer.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "media/packet/packetizer.hpp"
#include "media/packet/tests/payloads.hpp"
#include "media/rtp/header.hpp"

namespace pelago {
namespace {

using Bytes = std::vector<std::uint8_t>;
using packet_fixture::cat;
using packet_fixture::kT0;
using Kind = PacketError::Kind;

// One frame fed through a depacketizer: the output, or the first error.
struct Frame {
    Bytes out;
    CodecInfo info;
    std::optional<PacketError> error;
};

// Takes the depacketizer by reference, so a unit left open by one call is still open in the next.
// Output and info add up over all payloads, and the first error ends the run with what was written
// before it still in `out`.
Frame feed(Depacketizer& d, std::initializer_list<Bytes> payloads) {
    Frame f;
    for (const Bytes& p : payloads) {
        auto r = d.depacketize(p, f.out, f.info, kT0);
        if (!r) {
            f.error = r.error();
            break;
        }
    }
    return f;
}

// The depacketizers are expected to put this four-byte form before each unit. Frames for the round
// trips are built with it too, as a three-byte start code would come back longer and the
// comparison would fail.
const Bytes kStart = {0, 0, 0, 1};

// One table row: the payloads are the packets of one frame, in order. When `error` is set, `out`
// and `info` are not looked at.
struct Case {
    const char* name;
    std::vector<Bytes> payloads;
    Bytes out;
    CodecInfo info;
    std::optional<PacketError> error;
};

void run_table(Codec codec, const DepacketizerSettings& s, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so an unfinished fragment in one row can't leak into the next.
        auto d = make_depacketizer(codec, s);
        Frame f;
        for (const Bytes& p : c.payloads) {
            auto r = d->depacketize(p, f.out, f.info, kT0);
            if (!r) {
                f.error = r.error();
                break;
            }
        }
        EXPECT_EQ(f.error, c.error);
        // A failing row ends here, which is why such rows can leave the output and info as {}.
        if (c.error) continue;
        EXPECT_EQ(f.out, c.out);
        EXPECT_EQ(f.info, c.info);
    }
}

// For kinds without details. Equality also compares numbers and reason, so rows for the other
// kinds use the PacketError factories.
PacketError err(Kind k) { return PacketError(k); }

// The low five bits of the first byte give the type: 0x78 is 24 (STAP-A), 0x7C is 28 (FU-A) and
// 0x7D is 29 (FU-B). For a fragmented unit the header is rebuilt from two bytes: the upper bits of
// 0x7C give 0x60 and the low bits of 0x85 give 5, together 0x65. In 0x85 the top bit marks the
// start; 0x45 has the end bit 0x40 instead.
TEST(H264Depacketizer, PayloadsToAnnexB) {
    // With its header, sps is 3 bytes and pps 2, which are the sizes written before them in the
    // STAP-A row.
    const Bytes sps = {0x67, 1, 2}, pps = {0x68, 3};
    // In the row with the second unit too long, the size field says 9 while 0x68 and 1 are all
    // that follow, hence the error's 9 and 2.
    run_table(Codec::H264, {},
              {
                  {"idr then slice stays keyframe", {{0x65, 9}, {0x41, 8}}, cat({kStart, {0x65, 9}, kStart, {0x41, 8}}),
                   H264Info{true}, {}},
                  {"stap-a of sps and pps", {{0x78, 0, 3, 0x67, 1, 2, 0, 2, 0x68, 3}}, cat({kStart, sps, kStart, pps}),
                   H264Info{false}, {}},
                  {"stap-a with a unit of size 0 at the end writes nothing for it", {{0x78, 0, 2, 0x65, 7, 0, 0}},
                   cat({kStart, {0x65, 7}}), H264Info{true}, {}},
                  {"stap-a of 1 byte", {{0x78}}, {}, std::monostate{}, {}},
                  {"stap-a of 2 bytes", {{0x78, 0}}, {}, std::monostate{}, {}},
                  {"stap-a second unit too long", {{0x78, 0, 1, 0x67, 0, 9, 0x68, 1}}, {}, {},
                   PacketError::stap_a_size_larger_than_buffer(9, 2)},
                  {"fu-a start, middle, end of an idr",
                   {{0x7C, 0x85, 1, 2}, {0x7C, 0x05, 3}, {0x7C, 0x45, 4, 5}},
                   cat({kStart, {0x65, 1, 2, 3, 4, 5}}), H264Info{true}, {}},
                  {"fu-a of 1 byte", {{0x7C}}, {}, {}, err(Kind::ErrShortPacket)},
                  {"empty", {{}}, {}, {}, err(Kind::ErrShortPacket)},
                  {"fu-b", {{0x7D, 0x85, 1}}, {}, {}, PacketError::nalu_type_is_not_handled(29)},
                  {"type 0", {{0x00, 1}}, {}, {}, PacketError::nalu_type_is_not_handled(0)},
              });
}

// A fragmented unit is held inside the depacketizer until its end fragment arrives; until then
// neither the output nor the info may change.
TEST(H264Depacketizer, FragmentsWriteOnlyAtTheEnd) {
    H264Depacketizer d;
    Bytes out;
    CodecInfo info;
    ASSERT_TRUE(d.depacketize(Bytes{0x7C, 0x85, 1}, out, info, kT0));
    ASSERT_TRUE(d.depacketize(Bytes{0x7C, 0x05, 2}, out, info, kT0));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(info));
    // The open unit survives the frame boundary and is finished by the next.
    Bytes next;
    CodecInfo next_info;
    // The whole unit goes to the buffer passed with the end fragment, including bytes that came in
    // while `out` was the target.
    ASSERT_TRUE(d.depacketize(Bytes{0x7C, 0x45, 3}, next, next_info, kT0));
    EXPECT_EQ(next, cat({kStart, {0x65, 1, 2, 3}}));
    // Finishing a unit has to close the fragment, or later continuations would be added to it.
    EXPECT_FALSE(d.fragment().has_value());
}

TEST(H264Depacketizer, StartFragmentReplacesAnUnfinishedUnitAndStrayContinuationsAreIgnored) {
    H264Depacketizer d;
    // A continuation, and an end, with no unit begun write nothing.
    auto f = feed(d, {{0x7C, 0x05, 9}, {0x7C, 0x45, 9}});
    EXPECT_FALSE(f.error);
    EXPECT_TRUE(f.out.empty());
    // An ignored continuation must not open a buffer either, or the end fragment after it would
    // complete a unit that has no beginning.
    EXPECT_FALSE(d.fragment().has_value());
    // An unfinished unit of type 1 gives way to a new start of type 5.
    f = feed(d, {{0x5C, 0x81, 7, 7, 7}, {0x7C, 0x85, 1}, {0x7C, 0x45, 2}});
    EXPECT_FALSE(f.error);
    // The three 7s are gone: the new start discards the held bytes instead of adding to them, and
    // the header comes from the new unit, 0x65 rather than 0x41.
    EXPECT_EQ(f.out, cat({kStart, {0x65, 1, 2}}));
    EXPECT_EQ(f.info, CodecInfo{H264Info{true}});
}

// Repeated start fragments with no end must not pile up. Were they appended, 10,000 of them would
// hold nearly 12 MB.
TEST(H264Depacketizer, OpenStartFragmentsStayBounded) {
    H264Depacketizer d;
    Bytes start(1200, 0xAA);
    start[0] = 0x7C;
    start[1] = 0x85;
    for (int i = 0; i < 10'000; ++i) {
        Bytes out;
        CodecInfo info;
        ASSERT_TRUE(d.depacketize(start, out, info, kT0));
    }
    ASSERT_TRUE(d.fragment());
    // Each payload of 1200 bytes loses its two FU-A header bytes, so exactly one fragment's 1198
    // bytes are held.
    EXPECT_EQ(d.fragment()->size(), 1198u);
}

TEST(H264Depacketizer, UnitPastTheCapFailsAndEmptiesTheBuffer) {
    H264Depacketizer d;
    // The 2 extra bytes are the FU-A headers, so each fragment adds exactly 64 KiB to the open
    // unit.
    Bytes middle(64 * 1024 + 2, 0xAA);
    middle[0] = 0x7C;
    middle[1] = 0x05;
    Bytes start = middle;
    start[1] = 0x85;
    Bytes out;
    CodecInfo info;
    ASSERT_TRUE(d.depacketize(start, out, info, kT0));
    std::optional<PacketError> e;
    // Starts at 64 KiB because the start fragment has already been accepted. The loop ends only
    // when a middle fragment is refused, and the refused one is not counted.
    std::size_t appended = 64 * 1024;
    while (!e) {
        auto r = d.depacketize(middle, out, info, kT0);
        if (!r) e = r.error();
        else appended += 64 * 1024;
    }
    EXPECT_EQ(e->kind(), Kind::ErrPayloadTooLarge);
    EXPECT_LE(appended, kMaxReassemblyBytes);
    // Together with the check above, this pins the failure to the first fragment that would pass
    // the cap: what was accepted fits, and one more would not.
    EXPECT_GT(appended + 64 * 1024, kMaxReassemblyBytes);
    // The failure drops the held unit, so memory is released and a stray continuation finds
    // nothing to extend.
    EXPECT_FALSE(d.fragment().has_value());
    EXPECT_TRUE(out.empty());
    // The next unit decodes normally.
    auto f = feed(d, {{0x7C, 0x85, 1}, {0x7C, 0x45, 2}});
    EXPECT_EQ(f.out, cat({kStart, {0x65, 1, 2}}));
}

// A start needs at least two bytes, and for a fragment also the start bit. The end follows the
// marker alone: a middle fragment with the marker ends the frame, while an end fragment (0x45)
// without it does not.
TEST(H264Depacketizer, FrameStartAndEnd) {
    H264Depacketizer d;
    EXPECT_FALSE(d.is_frame_start(Bytes{0x65}));
    EXPECT_TRUE(d.is_frame_start(Bytes{0x65, 0}));
    EXPECT_TRUE(d.is_frame_start(Bytes{0x7C, 0x85}));
    EXPECT_FALSE(d.is_frame_start(Bytes{0x7C, 0x05}));
    EXPECT_FALSE(d.is_frame_start(Bytes{0x7D, 0x45}));
    EXPECT_TRUE(d.is_frame_end(true, Bytes{0x7C, 0x05}));
    EXPECT_FALSE(d.is_frame_end(false, Bytes{0x7C, 0x45}));
}

TEST(H264Depacketizer, RoundTripsThePacketizer) {
    // The 5000-byte unit is larger than the MTU of 1200 used below, so the trip covers fragments
    // as well as small units.
    Bytes sps = {0x67, 0x42, 0, 0x1F}, pps = {0x68, 0xCE, 0x3C}, idr(5000, 0x5A), slice(300, 0x33);
    // The first byte is overwritten to make a NAL header of type 5, and below one of type 1. The
    // fill bytes hold no zeros, so the splitter finds no start code inside a unit.
    idr[0] = 0x65;
    slice[0] = 0x41;
    const Bytes frame = cat({kStart, sps, kStart, pps, kStart, idr, kStart, slice});
    auto pk = make_packetizer(Codec::H264);
    auto payloads = pk->packetize(1200, frame);
    ASSERT_TRUE(payloads);
    auto d = make_depacketizer(Codec::H264);
    Frame f;
    for (std::size_t i = 0; i < payloads->size(); ++i) {
        const Bytes& p = (*payloads)[i];
        // The first payload has to count as a frame start, or a receiver could not tell where the
        // frame begins.
        if (i == 0) {
            EXPECT_TRUE(d->is_frame_start(p));
        }
        ASSERT_TRUE(d->depacketize(p, f.out, f.info, kT0));
    }
    EXPECT_EQ(f.out, frame);
    // The slice after the IDR unit must not clear the keyframe flag.
    EXPECT_EQ(f.info, CodecInfo{H264Info{true}});
}

// Builds a unit with the two-byte H.265 header. The type sits above the lowest bit of the first
// byte, so 19 gives 0x26 and 32 gives 0x40; the second byte means layer 0 and the lowest temporal
// level.
Bytes h265(std::uint8_t type, std::initializer_list<std::uint8_t> rest) {
    Bytes b = {static_cast<std::uint8_t>(type << 1), 0x01};
    b.insert(b.end(), rest);
    return b;
}

// The payload types here are 48 for aggregation (0x60), 49 for fragments (0x62) and 50 for PACI
// (0x64). A fragment's third byte holds the start bit, the end bit and the real type: 0x93 is
// start with 19, 0x53 is end with 19, and the header is rebuilt as 0x26. An aggregation must hold
// at least two units, so one complete unit is still too short.
TEST(H265Depacketizer, PayloadsToAnnexB) {
    // These are 3 and 4 bytes with their headers, matching the two-byte sizes in the aggregation
    // row.
    const Bytes vps = h265(32, {7}), idr = h265(19, {8, 9});
    run_table(Codec::H265, {},
              {
                  {"single unit", {h265(1, {5})}, cat({kStart, h265(1, {5})}), H265Info{false}, {}},
                  {"aggregation of two units", {cat({{0x60, 0x01, 0, 3}, vps, {0, 4}, idr})},
                   cat({kStart, vps, kStart, idr}), H265Info{true}, {}},
                  {"aggregation of one unit", {cat({{0x60, 0x01, 0, 3}, vps})}, {}, {}, err(Kind::ErrShortPacket)},
                  {"aggregation first unit too long", {{0x60, 0x01, 0, 9, 1}}, {}, {}, err(Kind::ErrShortPacket)},
                  {"aggregation cut inside the size", {{0x60, 0x01, 0}}, {}, {}, err(Kind::ErrShortPacket)},
                  {"fragments of an idr", {{0x62, 0x01, 0x93, 1}, {0x62, 0x01, 0x13, 2}, {0x62, 0x01, 0x53, 3}},
                   cat({kStart, {0x26, 0x01, 1, 2, 3}}), H265Info{true}, {}},
                  {"end fragment with no start", {{0x62, 0x01, 0x53, 3}}, {}, std::monostate{}, {}},
                  {"fragment of 3 bytes", {{0x62, 0x01, 0x93}}, {}, {}, err(Kind::ErrShortPacket)},
                  {"paci skips the extension", {{0x64, 0x01, 0x00, 0x10, 0xEE, 0xEE, 0x26, 0x01, 4}},
                   cat({kStart, {0x26, 0x01, 4}}), H265Info{true}, {}},
                  {"paci extension too long", {{0x64, 0x01, 0x00, 0x08, 0xEE}}, {}, {}, err(Kind::ErrShortPacket)},
                  {"forbidden bit", {{0x82, 0x01, 0}}, {}, {}, err(Kind::ErrH265CorruptedPacket)},
                  {"2 bytes", {{0x02, 0x01}}, {}, {}, err(Kind::ErrShortPacket)},
              });
}

// With a sprop_max_don_diff above 0, a two-byte number (0xD0, 0xD1) follows the header of a single
// unit, the header of an aggregation and the FU header of a start fragment. Later units in an
// aggregation have a one-byte difference before their size, and later fragments have nothing. The
// short rows are packets that end right after, or inside, that number.
TEST(H265Depacketizer, DecodingOrderNumbersAreSkipped) {
    const Bytes vps = h265(32, {7}), idr = h265(19, {8});
    run_table(Codec::H265, {.sprop_max_don_diff = 2},
              {
                  {"single unit", {h265(1, {0xD0, 0xD1, 5})}, cat({kStart, h265(1, {5})}), H265Info{false}, {}},
                  {"single unit of 4 bytes", {h265(1, {0xD0, 0xD1})}, {}, {}, err(Kind::ErrShortPacket)},
                  {"aggregation", {cat({{0x60, 0x01, 0xD0, 0xD1, 0, 3}, vps, {0x01, 0, 3}, idr})},
                   cat({kStart, vps, kStart, idr}), H265Info{true}, {}},
                  {"aggregation of 3 bytes", {{0x60, 0x01, 0}}, {}, {}, err(Kind::ErrShortPacket)},
                  {"fragments", {{0x62, 0x01, 0x93, 0xD0, 0xD1, 1}, {0x62, 0x01, 0x53, 2}},
                   cat({kStart, {0x26, 0x01, 1, 2}}), H265Info{true}, {}},
                  {"start fragment of 5 bytes", {{0x62, 0x01, 0x93, 0xD0, 0xD1}}, {}, {},
                   err(Kind::ErrShortPacket)},
              });
}

TEST(H265Depacketizer, FrameStartAndEnd) {
    auto d = make_depacketizer(Codec::H265);
    EXPECT_FALSE(d->is_frame_start(Bytes{0x62}));
    EXPECT_FALSE(d->is_frame_start(Bytes{0x62, 0x01}));
    // Three bytes are needed to see the start bit of a fragment, so the two-byte packet above is
    // no start, while a two-byte single unit is one.
    EXPECT_TRUE(d->is_frame_start(Bytes{0x62, 0x01, 0x93}));
    EXPECT_FALSE(d->is_frame_start(Bytes{0x62, 0x01, 0x13}));
    EXPECT_TRUE(d->is_frame_start(Bytes{0x02, 0x01}));
    // An end fragment closes a frame without the marker.
    EXPECT_TRUE(d->is_frame_end(false, Bytes{0x62, 0x01, 0x53}));
    // Unlike H.264, the marker does not end a frame on a middle fragment, nor on one cut before
    // its FU header. For other units the marker decides.
    EXPECT_FALSE(d->is_frame_end(true, Bytes{0x62, 0x01, 0x13}));
    EXPECT_FALSE(d->is_frame_end(true, Bytes{0x62, 0x01}));
    EXPECT_TRUE(d->is_frame_end(true, Bytes{0x02, 0x01, 0}));
}

// Builds a unit with the two-byte H.266 header, where the type is in the upper five bits of the
// second byte: type 8 gives 0x41 and type 15 gives 0x79.
Bytes h266(std::uint8_t type, std::initializer_list<std::uint8_t> rest) {
    Bytes b = {0x00, static_cast<std::uint8_t>((type << 3) | 1)};
    b.insert(b.end(), rest);
    return b;
}

// Type 28 is an aggregation and 29 a fragment. The FU header keeps the type in its low five bits,
// so 0x88 is a start and 0x48 an end of type 8. A unit of size 1 can't hold its two-byte header
// and counts as short, while an aggregation inside an aggregation counts as corrupted.
TEST(H266Depacketizer, PayloadsToAnnexB) {
    const Bytes sps = h266(15, {7}), idr = h266(8, {8, 9});
    run_table(Codec::H266, {},
              {
                  {"single unit", {h266(8, {5})}, cat({kStart, h266(8, {5})}), H266Info{true}, {}},
                  {"aggregation of two units", {cat({h266(28, {0, 3}), sps, {0, 4}, idr})},
                   cat({kStart, sps, kStart, idr}), H266Info{true}, {}},
                  {"aggregation of one unit", {cat({h266(28, {0, 3}), sps})}, {}, {}, err(Kind::ErrShortPacket)},
                  {"aggregation unit of size 1", {cat({h266(28, {0, 3}), sps, {0, 1, 9}})}, {}, {},
                   err(Kind::ErrShortPacket)},
                  {"aggregation of an aggregation", {cat({h266(28, {0, 3}), sps, {0, 2}, h266(28, {})})}, {}, {},
                   err(Kind::ErrH266CorruptedPacket)},
                  {"fragments", {h266(29, {0x88, 1}), h266(29, {0x48, 2})}, cat({kStart, h266(8, {1, 2})}),
                   H266Info{true}, {}},
                  {"continuation with no start", {h266(29, {0x08, 1})}, {}, std::monostate{}, {}},
                  {"forbidden bit", {{0x80, 0x01, 0}}, {}, {}, err(Kind::ErrH266CorruptedPacket)},
              });
}

// The numbers sit where they do in H.265. In the second row, {1, 0, 3} is a one-byte DOND of 1 and
// then the size 3; the cut row stops after the DOND, so no size can be read.
TEST(H266Depacketizer, DecodingOrderNumbersAreSkipped) {
    const Bytes sps = h266(15, {7}), idr = h266(8, {8});
    run_table(Codec::H266, {.sprop_max_don_diff = 1, .clock_rate = 90000},
              {
                  {"single unit", {h266(1, {0xD0, 0xD1, 5})}, cat({kStart, h266(1, {5})}), H266Info{false}, {}},
                  {"aggregation with a DOND before later units", {cat({h266(28, {0xD0, 0xD1, 0, 3}), sps, {1, 0, 3}, idr})},
                   cat({kStart, sps, kStart, idr}), H266Info{true}, {}},
                  {"aggregation cut after a DOND", {cat({h266(28, {0xD0, 0xD1, 0, 3}), sps, {1}})}, {}, {},
                   err(Kind::ErrShortPacket)},
                  {"fragments", {h266(29, {0x88, 0xD0, 0xD1, 1}), h266(29, {0x48, 2})}, cat({kStart, h266(8, {1, 2})}),
                   H266Info{true}, {}},
              });
}

TEST(H266Depacketizer, AggregationErrorsCutTheOutputBack) {
    auto d = make_depacketizer(Codec::H266);
    Bytes out;
    CodecInfo info;
    ASSERT_TRUE(d->depacketize(h266(1, {5}), out, info, kT0));
    // Seven bytes are already there, so the comparison can tell cutting back to the old length
    // from clearing the whole output.
    const Bytes before = out;
    // The first aggregated unit is complete, but the second claims 9 bytes and has 1. The error
    // must also take back the first unit, so the caller is not left with half a packet.
    auto r = d->depacketize(cat({h266(28, {0, 3}), h266(15, {7}), {0, 9, 1}}), out, info, kT0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::ErrShortPacket);
    EXPECT_EQ(out, before);
}

// 0x40 in the first byte is the reserved bit and 0x41 in the second is type 8. The packet is still
// decoded, and its header is copied with the bit set.
TEST(H266Depacketizer, ReservedZBitWarnsAndIsUsed) {
    halvern::log::ScopedCapture cap;
    auto d = make_depacketizer(Codec::H266);
    const std::string_view line = "H266-DEPKT NAL with reserved Z bit set (ignored)";
    Frame f;
    ASSERT_TRUE(d->depacketize(Bytes{0x40, 0x41, 5}, f.out, f.info, kT0));
    EXPECT_EQ(f.out, cat({kStart, {0x40, 0x41, 5}}));
    EXPECT_EQ(cap->find("pelago::packet::h266", line).size(), 1u);
    // Every packet may carry it: further lines wait 10 s, then say how many
    // were held back.
    for (int i = 1; i < 100; ++i) {
        // These 99 packets fall between 10 and 990 ms after the first, all within the 10 s wait,
        // so none of them adds a line.
        ASSERT_TRUE(d->depacketize(Bytes{0x40, 0x41, 5}, f.out, f.info, kT0 + std::chrono::milliseconds(i * 10)));
    }
    EXPECT_EQ(cap->find("pelago::packet::h266", line).size(), 1u);
    // Exactly 10 s after the first line is late enough for the next one. Its count of 99 covers
    // the held-back packets and not the one that caused it.
    ASSERT_TRUE(d->depacketize(Bytes{0x40, 0x41, 5}, f.out, f.info, kT0 + std::chrono::seconds(10)));
    const auto lines = cap->find("pelago::packet::h266", line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].field_text("suppressed"), "99");
}

// Runs both codecs with and without decoding order numbers. The parameter sets and the 4000-byte
// unit, which needs fragments at an MTU of 1200, must come back in their order and byte for byte.
TEST(HevcDepacketizers, RoundTripThePacketizers) {
    for (std::optional<std::uint16_t> don : {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{3}}) {
        SCOPED_TRACE(don ? "with decoding order numbers" : "without");
        Bytes vps = h265(32, {1, 2, 3}), sps = h265(33, {4, 5}), pps = h265(34, {6}), idr(4000, 0x5A);
        idr[0] = 19 << 1;
        idr[1] = 0x01;
        const Bytes frame = cat({kStart, vps, kStart, sps, kStart, pps, kStart, idr});
        auto pk = make_packetizer(Codec::H265, {.sprop_max_don_diff = don});
        auto payloads = pk->packetize(1200, frame);
        ASSERT_TRUE(payloads);
        // Both ends get the same value because the packets don't say whether the numbers are
        // present; a mismatch would shift where the data is read.
        auto d = make_depacketizer(Codec::H265, {.sprop_max_don_diff = don});
        Frame f;
        for (const Bytes& p : *payloads) ASSERT_TRUE(d->depacketize(p, f.out, f.info, kT0));
        EXPECT_EQ(f.out, frame);
        EXPECT_EQ(f.info, CodecInfo{H265Info{true}});
    }
    for (std::optional<std::uint16_t> don : {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{3}}) {
        SCOPED_TRACE(don ? "h266 with decoding order numbers" : "h266 without");
        Bytes idr(4000, 0x5A);
        idr[0] = 0x00;
        // Gives 0x41, the second header byte of type 8, which makes the frame a keyframe.
        idr[1] = (8 << 3) | 1;
        const Bytes frame = cat({kStart, h266(14, {1, 2}), kStart, h266(15, {3}), kStart, h266(16, {4}), kStart, idr});
        // The packetizer is a temporary that is gone after this statement; the payloads own their
        // bytes and outlive it.
        auto payloads = make_packetizer(Codec::H266, {.sprop_max_don_diff = don})->packetize(1200, frame);
        ASSERT_TRUE(payloads);
        auto d = make_depacketizer(Codec::H266, {.sprop_max_don_diff = don, .clock_rate = 90000});
        Frame f;
        for (const Bytes& p : *payloads) ASSERT_TRUE(d->depacketize(p, f.out, f.info, kT0));
        EXPECT_EQ(f.out, frame);
        EXPECT_EQ(f.info, CodecInfo{H266Info{true}});
    }
}

// Opus, Pcmu and Null payloads are copied as they are, and an empty one is no error for Opus and
// Null. Comfort noise needs at least its level byte, and telephone events need whole 4-byte
// reports.
TEST(AudioDepacketizers, CopyAndTelephoneEvents) {
    run_table(Codec::Opus, {}, {{"empty", {{}}, {}, std::monostate{}, {}}, {"copied", {{1, 2}}, {1, 2}, {}, {}}});
    run_table(Codec::Pcmu, {}, {{"copied", {{1, 2}, {3}}, {1, 2, 3}, {}, {}}});
    run_table(Codec::Null, {}, {{"empty", {{}}, {}, {}, {}}});
    run_table(Codec::Cn, {}, {{"empty", {{}}, {}, {}, err(Kind::ErrShortPacket)}, {"level", {{0x40}}, {0x40}, {}, {}}});
    // The reason takes part in the comparison, so this text has to match the depacketizer's word
    // for word.
    const auto bad_event =
        PacketError::invalid_telephone_event("payload must contain one or more complete 4-byte reports");
    // A report is the event, a byte with the end bit and the volume, and a two-byte duration. 0x8A
    // is end with volume 10, and 0x0320 is 800 ticks, which at 8000 Hz is 100,000,000 ns. The
    // longest duration, 65535 ticks, gives 8 s and 191,875,000 ns. When several reports come in
    // one payload, the first alone is written and decoded.
    run_table(Codec::TelephoneEvent, {.sprop_max_don_diff = {}, .clock_rate = 8000},
              {
                  {"6 bytes", {{1, 2, 3, 4, 5, 6}}, {}, {}, bad_event},
                  {"empty", {{}}, {}, {}, bad_event},
                  {"800 ticks at 8 kHz", {{5, 0x8A, 0x03, 0x20}}, {5, 0x8A, 0x03, 0x20},
                   TelephoneInfo{0, 100'000'000, true, 5, 10}, {}},
                  {"only the first report", {{9, 0x00, 0xFF, 0xFF, 1, 2, 3, 4}}, {9, 0x00, 0xFF, 0xFF},
                   TelephoneInfo{8, 191'875'000, false, 9, 0}, {}},
              });
    // Rounded to the nearest nanosecond.
    run_table(Codec::TelephoneEvent, {.sprop_max_don_diff = {}, .clock_rate = 3}, {{"1 tick", {{0, 0, 0, 1}}, {0, 0, 0, 1},
                                                           TelephoneInfo{0, 333'333'333, false, 0, 0}, {}},
                                                          {"2 ticks", {{0, 0, 0, 2}}, {0, 0, 0, 2},
                                                           TelephoneInfo{0, 666'666'667, false, 0, 0}, {}}});
}

TEST(RedDepacketize, SplitsBlocks) {
    // One redundant header (pt 100, offset 960, length 10), then primary pt 111.
    Bytes red = {0x80 | 100, 960 >> 6, ((960 & 0x3F) << 2) | 0, 10, 111};
    // The fills differ, so a split at the wrong place would show in either block.
    Bytes redundant(10, 0xBB), primary(20, 0xCC);
    const Bytes payload = cat({red, redundant, primary});
    RtpHeader h;
    // Starts as the RED payload type, and a successful split replaces it with the primary's 111.
    h.payload_type = 63;
    auto r = red_depacketize(payload, 111, h);
    ASSERT_TRUE(r);
    EXPECT_EQ(h.payload_type, 111);
    EXPECT_EQ(Bytes(r->primary.begin(), r->primary.end()), primary);
    ASSERT_EQ(r->redundant.size(), 1u);
    EXPECT_EQ(r->redundant[0].payload_type, 100);
    EXPECT_EQ(r->redundant[0].timestamp_offset, 960);
    EXPECT_EQ(Bytes(r->redundant[0].data.begin(), r->redundant[0].data.end()), redundant);

    struct Bad {
        const char* name;
        Bytes payload;
    };
    Bytes many;
    // Each header has length 0, so the number of blocks is the only thing that can make this
    // payload fail.
    for (int i = 0; i < 33; ++i) many.insert(many.end(), {0x80 | 100, 0, 0, 0});
    many.push_back(111);
    Bytes thirty_two;
    for (int i = 0; i < 32; ++i) thirty_two.insert(thirty_two.end(), {0x80 | 100, 0, 0, 0});
    thirty_two.push_back(111);
    RtpHeader ok;
    // 32 redundant blocks are accepted and 33 refused, which matches kMaxRedBlocks on the sending
    // side.
    EXPECT_TRUE(red_depacketize(thirty_two, 111, ok));
    for (const Bad& b : std::vector<Bad>{
             {"only redundant headers", {0x80 | 100, 0, 0, 1}},
             {"empty", {}},
             {"cut header", {0x80 | 100, 0, 0}},
             {"block past the end", {0x80 | 100, 0, 0, 5, 111, 1, 2}},
             {"other primary type", {110, 1, 2}},
             {"33 headers", many},
         }) {
        SCOPED_TRACE(b.name);
        RtpHeader untouched;
        untouched.payload_type = 63;
        EXPECT_FALSE(red_depacketize(b.payload, 111, untouched));
        // A failed split must leave the header alone, so the caller still sees the type the packet
        // came with.
        EXPECT_EQ(untouched.payload_type, 63);
    }
}

}  // namespace
}  // namespace pelago
