#include <gtest/gtest.h>

#include "media/packet/depacketizer.hpp"
#include "media/packet/packetizer.hpp"
#include "media/packet/tests/payloads.hpp"

namespace pelago {
namespace {

using Bytes = std::vector<std::uint8_t>;
using packet_fixture::kT0;
using Kind = PacketError::Kind;

struct Step {
    Bytes payload;
    std::optional<Kind> error;
};

// Feeds one frame; gives the output and info after the last step, checking
// each step's result.
std::pair<Bytes, CodecInfo> run(Depacketizer& d, const std::vector<Step>& steps) {
    Bytes out;
    CodecInfo info;
    auto check = [&](std::size_t i, const std::expected<void, PacketError>& r) {
        if (steps[i].error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), *steps[i].error);
        } else {
            EXPECT_TRUE(r) << r.error().text();
        }
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        check(i, d.depacketize(steps[i].payload, out, info, kT0));
    }
    return {out, info};
}

struct ErrorCase {
    const char* name;
    Bytes payload;
    Kind error;
};

// Each payload, to a fresh depacketizer, fails with its error.
void expect_errors(Codec codec, const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = make_depacketizer(codec);
        (void)run(*d, {{c.payload, c.error}});
    }
}

TEST(Vp8Depacketizer, DescriptorErrors) {
    expect_errors(Codec::Vp8, {
             {"empty", {}, Kind::ErrShortPacket},
             {"x without its byte", {0x90}, Kind::ErrShortPacket},
             {"l without t", {0x90, 0x40, 0, 1}, Kind::ErrVP8CorruptedPacket},
             {"i without picture id", {0x90, 0x80}, Kind::ErrShortPacket},
             {"15-bit picture id cut", {0x90, 0x80, 0x81}, Kind::ErrShortPacket},
             {"tid byte missing", {0x90, 0x20}, Kind::ErrShortPacket},
             {"nothing after the descriptor", {0x90, 0x80, 0x05}, Kind::ErrShortPacket},
             {"nothing after the first byte", {0x10}, Kind::ErrShortPacket},
         });
}

TEST(Vp8Depacketizer, FieldsAndExtendedIds) {
    auto d = make_depacketizer(Codec::Vp8);
    // X, N, S, partition 0; I (7-bit 127), L (TL0 255), T (TID 2, Y); key frame.
    auto [out, info] = run(*d, {{{0xB0, 0xE0, 127, 255, 0xA0, 0x10, 0x02}, {}}, {{0x00, 0x11}, {}}});
    EXPECT_EQ(out, (Bytes{0x10, 0x02, 0x11}));
    // The second packet carried no ids; the keyframe verdict stays.
    EXPECT_EQ(info, CodecInfo{(Vp8Info{{}, {}, false, true, true, 2})});
    // 7-bit 0 and TL0 0 continue past the wrap; a delta frame, T kept.
    std::tie(out, info) = run(*d, {{{0x90, 0xC0 | 0x20, 0, 0, 0x00, 0x01}, {}}});
    EXPECT_EQ(info, CodecInfo{(Vp8Info{128, 256, false, false, false, 0})});
    // A 15-bit id goes on from the extended one.
    std::tie(out, info) = run(*d, {{{0x90, 0x80, 0x80, 129, 0x01}, {}}});
    EXPECT_EQ(std::get<Vp8Info>(info).picture_id, 129u);
    EXPECT_TRUE(d->is_frame_start(Bytes{0x10}));
    EXPECT_FALSE(d->is_frame_start(Bytes{0x00, 1}));
    EXPECT_FALSE(d->is_frame_start(Bytes{}));
}

TEST(Vp9Depacketizer, DescriptorErrors) {
    expect_errors(Codec::Vp9, {
             {"empty", {}, Kind::ErrShortPacket},
             {"picture id cut", {0x88, 0x81}, Kind::ErrShortPacket},
             {"sid 3", {0x28, 0x06, 0, 1}, Kind::ErrTooManySpatialLayers},
             {"three p_diff all continuing", {0x58, 0x03, 0x03, 0x03, 1}, Kind::ErrTooManyPDiff},
             {"n_s 3", {0x0A, 0x60, 1}, Kind::ErrVP9CorruptedPacket},
             {"sizes cut", {0x0A, 0x10, 0, 64, 0}, Kind::ErrShortPacket},
             {"picture group cut", {0x0A, 0x08, 1, 0x08, 1}, Kind::ErrShortPacket},
         });
    // Two P_DIFF bytes, the second ending the list, are fine.
    auto d = make_depacketizer(Codec::Vp9);
    auto [out, info] = run(*d, {{{0x58, 0x03, 0x02, 7}, {}}});
    EXPECT_EQ(out, Bytes{7});
}

TEST(Vp9Depacketizer, LayersSizesAndKeyframe) {
    auto d = make_depacketizer(Codec::Vp9);
    // I (15-bit 0x1234), L (TID 1, SID 0, TL0 9), B, V with sizes of two
    // layers; then layer 1; a layer-0 packet after it fails.
    const Bytes first = {0xAA, 0x92, 0x34, 0x20, 9, 0x30, 0x01, 0x40, 0x00, 0xF0, 0x02, 0x80, 0x01, 0xE0, 0xA, 0xB};
    auto [out, info] = run(*d, {{first, {}}, {{0xA4, 0x92, 0x34, 0x22, 9, 0xC}, {}}});
    EXPECT_EQ(out, (Bytes{0xA, 0xB, 0xC}));
    Vp9Info want;
    want.picture_id = 0x1234;
    want.tl0_pic_idx = 9;
    want.tid = 1;
    want.layer_end = {2, 3, std::nullopt};
    want.width = {320, 640, std::nullopt};
    want.height = {240, 480, std::nullopt};
    want.is_keyframe = true;
    EXPECT_EQ(info, CodecInfo{want});
    (void)run(*d, {{{0x28, 0x20, 9, 1}, {}}, {{0x20, 0x22, 9, 2}, {}}, {{0x20, 0x20, 9, 3}, Kind::ErrVP9CorruptedPacket}});
    // P set: no keyframe, the sizes kept from the last structure.
    std::tie(out, info) = run(*d, {{{0x48, 1}, {}}});
    EXPECT_FALSE(std::get<Vp9Info>(info).is_keyframe);
    EXPECT_EQ(std::get<Vp9Info>(info).width[1], 640);
}

TEST(Vp8Vp9Depacketizers, RoundTripThePacketizers) {
    Bytes frame(3000);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
    frame[0] = 0x10;  // a VP8 key frame: the inverse key frame bit clear
    for (Codec codec : {Codec::Vp8, Codec::Vp9}) {
        SCOPED_TRACE(codec_name(codec));
        auto payloads = make_packetizer(codec, {.sprop_max_don_diff = {}, .vp8_picture_ids = true,
                                                .vp9_layer_indices = true, .vp9_first_picture_id = 77})
                            ->packetize(1200, frame);
        ASSERT_TRUE(payloads);
        auto d = make_depacketizer(codec);
        Bytes out;
        CodecInfo info;
        for (std::size_t i = 0; i < payloads->size(); ++i) {
            EXPECT_EQ(d->is_frame_start((*payloads)[i]), i == 0);
            ASSERT_TRUE(d->depacketize((*payloads)[i], out, info, kT0));
        }
        EXPECT_EQ(out, frame);
        if (codec == Codec::Vp8) EXPECT_TRUE(std::get<Vp8Info>(info).is_keyframe);
        else EXPECT_EQ(std::get<Vp9Info>(info).picture_id, 77);
    }
}

TEST(Av1Depacketizer, ElementsToSizedObus) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        Bytes out;
        bool keyframe;
    };
    for (const Case& c : std::vector<Case>{
             {"one obu without size gets one", {{{0x10, 0x30, 1, 2, 3}, {}}}, {0x32, 3, 1, 2, 3}, false},
             {"temporal delimiter dropped", {{{0x10, 0x10}, {}}}, {}, false},
             {"only the aggregation header", {{{0x00}, {}}}, {}, false},
             {"sized obus by length, w 0", {{{0x08, 2, 0x12, 0, 3, 0x32, 1, 9}, {}}}, {0x32, 1, 9}, true},
             {"extension byte kept", {{{0x10, 0x34, 0x28, 5}, {}}}, {0x36, 0x28, 1, 5}, false},
             {"obu continued over packets", {{{0x50, 0x30, 1}, {}}, {{0x90, 2, 3}, {}}}, {0x32, 3, 1, 2, 3}, false},
             {"lost beginning skipped, next element used",
              {{{0xA0, 2, 0xEE, 0xEE, 0x30, 7}, {}}},
              {0x32, 1, 7},
              false},
             {"element of length 0", {{{0x00, 0}, Kind::ErrAv1CorruptedPacket}}, {}, false},
             {"element past the end", {{{0x00, 5, 1}, Kind::ErrAv1CorruptedPacket}}, {}, false},
             {"length of 11 bytes",
              {{{0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, Kind::ErrAv1CorruptedPacket}},
              {},
              false},
             {"obu size past the element", {{{0x10, 0x32, 9, 1}, Kind::ErrAv1CorruptedPacket}}, {}, false},
             {"extension byte missing", {{{0x10, 0x34}, Kind::ErrAv1CorruptedPacket}}, {}, false},
             {"empty", {{{}, Kind::ErrShortPacket}}, {}, false},
         }) {
        SCOPED_TRACE(c.name);
        auto d = make_depacketizer(Codec::Av1);
        auto [out, info] = run(*d, c.steps);
        if (c.steps.back().error) continue;
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(info, CodecInfo{Av1Info{c.keyframe}});
    }
}

TEST(Av1Depacketizer, RoundTripsThePacketizer) {
    // A sequence header and a frame OBU, both with sizes, the frame larger
    // than one payload.
    Bytes frame = {0x0A, 3, 1, 2, 3, 0x32, 0xB8, 0x17};  // 3000 = 0xB8 0x17
    for (int i = 0; i < 3000; ++i) frame.push_back(static_cast<std::uint8_t>(i));
    auto payloads = make_packetizer(Codec::Av1)->packetize(1200, frame);
    ASSERT_TRUE(payloads);
    auto d = make_depacketizer(Codec::Av1);
    Bytes out;
    CodecInfo info;
    for (const Bytes& p : *payloads) ASSERT_TRUE(d->depacketize(p, out, info, kT0));
    EXPECT_EQ(out, frame);
}

}  // namespace
}  // namespace pelago

namespace pelago {
namespace {

// Continuations that never end stop at the cap with the codec's error; the
// buffer is dropped, so the next continuation has nothing to join.
TEST(ReassemblyCap, EndlessContinuationsFailAndDropTheBuffer) {
    struct Case {
        Codec codec;
        Bytes start_head, more_head;
        Kind error;
        Bytes after;  // a fragment ending a unit, ignored once the buffer is gone
    };
    for (const Case& c : std::vector<Case>{
             {Codec::H265, {0x62, 0x01, 0x93}, {0x62, 0x01, 0x13}, Kind::ErrH265CorruptedPacket, {0x62, 0x01, 0x53, 1}},
             {Codec::H266, {0x00, 0xE9, 0x88}, {0x00, 0xE9, 0x08}, Kind::ErrH266CorruptedPacket, {0x00, 0xE9, 0x48, 1}},
             // W = 1, Y set: every packet continues the one element.
             {Codec::Av1, {0x50}, {0xD0}, Kind::ErrAv1CorruptedPacket, {0x90, 0x30, 1}},
         }) {
        SCOPED_TRACE(codec_name(c.codec));
        auto d = make_depacketizer(c.codec);
        Bytes chunk(64 * 1024, 0x30);
        Bytes out;
        CodecInfo info;
        Bytes first = c.start_head;
        first.insert(first.end(), chunk.begin(), chunk.end());
        ASSERT_TRUE(d->depacketize(first, out, info, kT0));
        Bytes more = c.more_head;
        more.insert(more.end(), chunk.begin(), chunk.end());
        std::size_t held = chunk.size();
        std::optional<PacketError> e;
        while (!e && held <= 2 * kMaxReassemblyBytes) {
            if (auto r = d->depacketize(more, out, info, kT0); !r) e = r.error();
            else held += chunk.size();
        }
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind(), c.error);
        EXPECT_LE(held, kMaxReassemblyBytes);
        EXPECT_TRUE(out.empty());
        Bytes after_out;
        ASSERT_TRUE(d->depacketize(c.after, after_out, info, kT0));
        EXPECT_TRUE(after_out.empty());
    }
}

}  // namespace
}  // namespace pelago
