/*
 * Checks how H.264 frames in Annex B form are split into NAL units and turned into RTP payloads.
 * The helpers build a frame from synthetic units, a packetizer cuts it for a given MTU, and the
 * tests compare sizes and header bytes. A packetizer holds parameter sets from one call to the
 * next, so the order of calls on one object matters, and tests that need a clean state make their
 * own. Another group checks that IDR payloads can be told from the rest.
 */
#include "media/packet/h264.hpp"

#include <gtest/gtest.h>

namespace pelago {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The size must be at least 1, because the header overwrites the first byte. The filler 0xAB is
// neither 0 nor 1, so a unit's body can't be taken for a start code.
Bytes nal(std::uint8_t header, std::size_t size) {
    Bytes b(size, 0xAB);
    b[0] = header;
    return b;
}

// The number in each pair counts the zero bytes before the 0x01: 2 gives a three byte start code,
// 3 a four byte one, and 4 puts one more zero in front.
Bytes annex_b(std::initializer_list<std::pair<Bytes, int>> units) {
    Bytes out;
    for (const auto& [unit, zeros] : units) {
        out.insert(out.end(), static_cast<std::size_t>(zeros), 0);
        out.push_back(1);
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

TEST(H264, SplitsAnnexBAtEveryStartCodeAndOnlyThere) {
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Bytes> units;
    };
    // A start code needs at least two zeros before the 0x01, and further zeros directly before it
    // belong to neither unit. Empty units are reported, not skipped: a code at the end leaves an
    // empty last unit. Bytes before the first code are dropped, but input with no code at all is
    // one whole unit.
    const Case cases[] = {
        {"no start code", {5, 1, 7}, {{5, 1, 7}}},
        {"three and four byte codes", {0, 0, 1, 9, 8, 0, 0, 0, 1, 7}, {{9, 8}, {7}}},
        {"zeros before a code are the code's", {0, 0, 1, 9, 0, 0, 0, 0, 0, 1, 7}, {{9}, {7}}},
        {"a lone 0x01 and one zero stay in the unit", {0, 0, 1, 1, 9, 0, 1, 1, 0, 0, 1, 7}, {{1, 9, 0, 1, 1}, {7}}},
        {"a code at the very end", {0, 0, 1, 9, 0, 0, 1}, {{9}, {}}},
        {"bytes before the first code", {4, 4, 0, 0, 1, 9}, {{9}}},
        {"a code right after a code", {0, 0, 1, 0, 0, 1, 9}, {{}, {9}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> got;
        for (auto u : split_annex_b(c.stream)) got.emplace_back(u.begin(), u.end());
        EXPECT_EQ(got, c.units);
    }
}

// Types 7 and 8 in the low five bits mark these as SPS and PPS. Both are short enough to share one
// STAP-A at an MTU of 1200.
const Bytes kSps = nal(0x67, 10);
const Bytes kPps = nal(0x68, 4);

TEST(H264, KeyframeBecomesStapAAndFragments) {
    H264Packetizer p;
    auto idr = nal(0x65, 3000);
    auto out = p.packetize(1200, annex_b({{kSps, 3}, {kPps, 2}, {idr, 3}}));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 4u);
    const Bytes& stap = (*out)[0];
    EXPECT_EQ(stap[0], 0x78);
    // One STAP-A header byte, then a two byte big-endian size before each set: 1 + 2 + 10 + 2 + 4
    // = 19.
    EXPECT_EQ(stap.size(), 1 + 2 + kSps.size() + 2 + kPps.size());
    EXPECT_EQ(stap[1], 0);
    EXPECT_EQ(stap[2], kSps.size());
    EXPECT_TRUE(std::equal(kSps.begin(), kSps.end(), stap.begin() + 3));
    // The IDR's own header byte isn't sent, as the two FU-A bytes stand in for it. That leaves
    // 2999 bytes, cut as 1198 + 1198 + 603, and a full fragment is 1198 + 2 = 1200 bytes.
    const std::size_t sizes[] = {1198, 1198, 603};
    // The low five bits keep the original type 5. 0x80 marks the first fragment and 0x40 the last,
    // while a middle one has neither.
    const std::uint8_t headers[] = {0x80 | 5, 5, 0x40 | 5};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Bytes& fu = (*out)[1 + i];
        EXPECT_EQ(fu.size(), sizes[i] + 2);
        EXPECT_EQ(fu[0], (0x65 & 0x60) | 28);
        EXPECT_EQ(fu[1], headers[i]);
    }
}

// What the packetizer makes of a keyframe tells it apart from a P-frame: a
// single IDR unit, a STAP-A holding one, an FU-A fragment of one; a
// STAP-A of the parameter sets alone, other units and payloads cut short
// are not (and are read no further than they go).
TEST(H264, PayloadsCarryingAnIdrPicture) {
    struct Case {
        const char* name;
        Bytes payload;
        bool idr;
    };
    // For an FU-A the real type is in the second byte: 0x85 & 0x1F is 5, an IDR, while 0x81 gives
    // 1. In a STAP-A each unit follows a two byte size, so 0, 200 claims 200 bytes where two
    // remain.
    const Case cases[] = {
        {"empty", {}, false},
        {"single IDR", nal(0x65, 10), true},
        {"single P", nal(0x41, 10), false},
        {"FU-A start of an IDR", {0x7C, 0x85, 0xAB}, true},
        {"FU-A middle of an IDR", {0x7C, 0x05, 0xAB}, true},
        {"FU-A of a P", {0x5C, 0x81, 0xAB}, false},
        {"FU-A without its header", {0x7C}, false},
        {"STAP-A: parameter sets, then an IDR", {0x78, 0, 2, 0x67, 1, 0, 2, 0x68, 2, 0, 2, 0x65, 3}, true},
        {"STAP-A: parameter sets alone", {0x78, 0, 2, 0x67, 1, 0, 2, 0x68, 2}, false},
        {"STAP-A: a size past its end", {0x78, 0, 200, 0x67, 1}, false},
        {"STAP-A: cut inside a size", {0x78, 0, 2, 0x67, 1, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(h264_payload_is_idr(c.payload), c.idr);
    }
    // The same verdicts must hold for what the packetizer really emits, not just for payloads
    // written by hand.
    H264Packetizer p;
    auto key = p.packetize(1200, annex_b({{kSps, 3}, {kPps, 2}, {nal(0x65, 3000), 3}}));
    ASSERT_TRUE(key);
    EXPECT_FALSE(h264_payload_is_idr((*key)[0])) << "the parameter sets' STAP-A";
    for (std::size_t i = 1; i < key->size(); ++i) EXPECT_TRUE(h264_payload_is_idr((*key)[i]));
    auto delta = p.packetize(1200, annex_b({{nal(0x41, 3000), 3}}));
    ASSERT_TRUE(delta);
    for (const Bytes& payload : *delta) EXPECT_FALSE(h264_payload_is_idr(payload));
}

// An MTU of 1 is not an error: the call succeeds with no payloads. The SPS and PPS seen in that
// call must not turn up later in front of an unrelated frame.
TEST(H264, TinyMtuSendsNothingAndForgetsSets) {
    H264Packetizer p;
    auto out = p.packetize(1, annex_b({{kSps, 3}, {kPps, 2}, {nal(0x65, 3000), 3}}));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
    out = p.packetize(1200, annex_b({{nal(0x41, 50), 3}}));
    ASSERT_EQ(out->size(), 1u);  // no STAP-A: the sets were forgotten
    EXPECT_EQ((*out)[0][0], 0x41);
}

// A frame holding just an SPS yields nothing, since the set waits for its partner. The PPS in the
// next call completes the pair, and the STAP-A goes out ahead of the IDR.
TEST(H264, SetsCarriedIntoTheNextFrame) {
    H264Packetizer p;
    EXPECT_TRUE(p.packetize(1200, annex_b({{kSps, 4}}))->empty());
    auto out = p.packetize(1200, annex_b({{kPps, 4}, {nal(0x65, 100), 4}}));
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ((*out)[0][0], 0x78);
    EXPECT_EQ((*out)[1].size(), 100u);
}

// Together the sets would need 1 + 2 + 30 + 2 + 30 = 65 bytes, over the MTU of 40, but each fits
// alone. They still come before the IDR.
TEST(H264, OversizedStapASendsSetsSingly) {
    H264Packetizer p;
    auto sps = nal(0x67, 30), pps = nal(0x68, 30);
    auto out = p.packetize(40, annex_b({{sps, 4}, {pps, 4}, {nal(0x65, 20), 4}}));
    ASSERT_EQ(out->size(), 3u);
    EXPECT_EQ((*out)[0], sps);
    EXPECT_EQ((*out)[1], pps);
    EXPECT_EQ((*out)[2].size(), 20u);
}

// Types 9 (access unit delimiter) and 12 (filler data) are never sent. An empty frame or an MTU of
// 0 gives an empty list, not an error. Input without a start code is taken as a single unit.
TEST(H264, DroppedAndPlainUnits) {
    H264Packetizer p;
    EXPECT_TRUE(p.packetize(1200, annex_b({{nal(0x09, 2), 3}}))->empty());
    EXPECT_TRUE(p.packetize(1200, annex_b({{nal(0x0C, 20), 3}}))->empty());
    EXPECT_TRUE(p.packetize(1200, {})->empty());
    EXPECT_TRUE(p.packetize(0, annex_b({{nal(0x41, 20), 3}}))->empty());
    auto raw = nal(0x41, 500);
    auto out = p.packetize(1200, raw);
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0], raw);
}

// Spares still holding an old payload's bytes give the same payloads as
// fresh ones (STAP-A, single units and fragments alike), built in the
// spares' own room.
TEST(H264, SparesGiveTheSamePayloads) {
    const Bytes frame = annex_b({{kSps, 4}, {kPps, 4}, {nal(0x65, 2500), 4}, {nal(0x65, 300), 3}});
    H264Packetizer fresh;
    const auto expected = fresh.packetize(1200, frame);
    ASSERT_TRUE(expected);
    // One STAP-A, three fragments of the 2500 byte unit (1198 + 1198 + 103 after its header byte)
    // and the 300 byte unit whole.
    ASSERT_EQ(expected->size(), 5u);

    PayloadSpares spares;
    std::vector<const std::uint8_t*> rooms;
    for (int i = 0; i < 8; ++i) {
        // Each spare is larger than the MTU, so no payload needs to outgrow it, and its own fill
        // value makes any leftover byte show up in the comparison.
        spares.emplace_back(1300, static_cast<std::uint8_t>(0xC0 + i));
        rooms.push_back(spares.back().data());
    }
    H264Packetizer reusing;
    const auto got = reusing.packetize_reusing(1200, frame, spares);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *expected);
    // Eight spares less five payloads. Payload 0 sits in the room of spare 7 and payload 4 in that
    // of spare 3.
    ASSERT_EQ(spares.size(), 3u);
    // Taken from the back, one a payload.
    for (std::size_t i = 0; i < got->size(); ++i) EXPECT_EQ((*got)[i].data(), rooms[rooms.size() - 1 - i]);
}

TEST(AnnexB, ZerosBeforeAFourByteStartCodeAreNotPartOfTheUnit) {
    auto a = nal(0x41, 3), b = nal(0x41, 2);
    auto stream = annex_b({{a, 2}, {b, 3}});
    auto units = split_annex_b(stream);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), a);
    EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), b);
}

}  // namespace
}  // namespace pelago
