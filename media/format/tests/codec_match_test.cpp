/*
 * Pins down payload matching and H.264 profile reading with tables of inputs and expected results,
 * then checks level ordering and the built-in H.264 set. Small builders make entries that differ
 * in the few parameters under test, and the table loops name the failing row. The scores tie in
 * with the ordinals: a level mismatch lowers a score by the distance between the two positions.
 */
#include "media/format/codec_match.hpp"

#include <gtest/gtest.h>

namespace pelago {
namespace {

// Gives out the same payload number, 96, and leaves feedback flags at their defaults, so score
// differences below come from the spec alone.
PayloadParams entry(Codec codec, std::uint32_t rate, std::optional<std::uint8_t> channels = std::nullopt) {
    PayloadParams p;
    p.pt = 96;
    p.spec = {codec, rate, channels, {}};
    return p;
}

// Passing nullopt for the mode leaves the parameter absent, which is stored differently from 0
// although matching treats the two alike.
PayloadParams h264(std::optional<std::uint32_t> plid, std::optional<std::uint8_t> mode = 1) {
    PayloadParams p = entry(Codec::H264, 90000);
    p.spec.format.profile_level_id = plid;
    p.spec.format.packetization_mode = mode;
    return p;
}

PayloadParams opus(std::optional<std::uint8_t> minptime, std::optional<bool> fec, std::optional<bool> stereo = {}) {
    PayloadParams p = entry(Codec::Opus, 48000, 2);
    p.spec.format.min_p_time = minptime;
    p.spec.format.use_inband_fec = fec;
    p.spec.format.stereo = stereo;
    return p;
}

// Any codec other than H265 has its triple stored in the H.266 field.
PayloadParams with_ptl(Codec codec, std::optional<ProfileTierLevel> ptl, std::optional<std::uint32_t> profile_id) {
    PayloadParams p = entry(codec, 90000);
    (codec == Codec::H265 ? p.spec.format.h265_ptl : p.spec.format.h266_ptl) = ptl;
    p.spec.format.profile_id = profile_id;
    return p;
}

PayloadParams vp9(std::optional<std::uint32_t> profile_id) {
    PayloadParams p = entry(Codec::Vp9, 90000);
    p.spec.format.profile_id = profile_id;
    return p;
}

PayloadParams event(std::uint32_t rate, std::optional<std::uint8_t> max_event) {
    PayloadParams p = entry(Codec::TelephoneEvent, rate);
    p.spec.format.max_event = max_event;
    return p;
}

TEST(MatchScore, CodecRules) {
    // Same codec, rate and channels as the plain PCMU row, so the one-sided minptime alone must
    // refuse the match; Opus tolerates such a difference at a small cost.
    PayloadParams pcmu_min = entry(Codec::Pcmu, 8000, 1);
    pcmu_min.spec.format.min_p_time = 10;
    // An absent AV1 level counts as 5, so the bare entry fits this one perfectly but not the level
    // 8 one. There is no partial score for AV1 levels.
    PayloadParams av1_level5 = entry(Codec::Av1, 90000);
    av1_level5.spec.format.av1_level_idx = 5;
    PayloadParams av1_level8 = av1_level5;
    av1_level8.spec.format.av1_level_idx = 8;
    // For an unknown codec there are no rules for reading its parameters, so differing profile ids
    // refuse the match and an identical copy scores 100.
    PayloadParams unknown = entry(Codec::Unknown, 90000);
    unknown.spec.format.profile_id = 1;
    PayloadParams unknown_other = unknown;
    unknown_other.spec.format.profile_id = 2;

    struct Case {
        const char* what;
        PayloadParams local, remote;
        std::optional<unsigned> score;
    };
    // The Opus rows fit costs of 1 for minptime, 2 for fec and 8 for stereo: 100 - 1 - 2 = 97 and
    // 100 - 2 - 8 = 90. H.264 level 3.1 against 4.1 is three positions apart (3.2, 4, 4.1), hence
    // 97; H.265 93 against 120 is one, hence 99. When a side lacks the H.265 or H.266 triple, the
    // profile ids decide and a fit scores 90: profile 1 stands for id 2 in H.265 and for 16 + 1 =
    // 17 in H.266.
    const Case cases[] = {
        {"opus exact", opus(10, true), opus(10, true), 100},
        {"opus minptime and fec differ", opus(10, true), opus(20, std::nullopt), 97},
        {"opus stereo on one side", opus(10, true), opus(10, true, true), 92},
        {"opus fec and stereo differ", opus(10, true), opus(10, false, true), 90},
        {"opus channels differ", opus(10, true), [] { auto p = opus(10, true); p.spec.channels = 1; return p; }(),
         std::nullopt},
        {"opus clock rate differs", opus(10, true), [] { auto p = opus(10, true); p.spec.clock_rate = 16000; return p; }(),
         std::nullopt},
        {"h264 equal", h264(0x42e01f), h264(0x42e01f), 100},
        {"h264 level 3.1 vs 4.1", h264(0x42e01f), h264(0x42e029), 97},
        {"h264 constrained baseline vs baseline", h264(0x42e01f), h264(0x42001f), std::nullopt},
        {"h264 packetization mode absent is 0", h264(0x42e01f, 1), h264(0x42e01f, std::nullopt), std::nullopt},
        {"h264 mode 0 vs absent", h264(0x42e01f, 0), h264(0x42e029, std::nullopt), 97},
        {"h264 both without profile", h264(std::nullopt), h264(std::nullopt), 100},
        {"h264 absent is baseline 3.1", h264(std::nullopt), h264(0x42001f), 100},
        {"h264 absent vs main", h264(std::nullopt), h264(0x4d001f), std::nullopt},
        {"h264 constrained high vs high", h264(0x640c1f), h264(0x64001f), std::nullopt},
        {"h264 unreadable", h264(0x42e01f), h264(0x43e01f), std::nullopt},
        {"pcmu minptime one side", pcmu_min, entry(Codec::Pcmu, 8000, 1), std::nullopt},
        {"vp9 absent is profile 0", vp9(std::nullopt), vp9(0), 100},
        {"vp9 profile differs", vp9(std::nullopt), vp9(2), std::nullopt},
        {"telephone-event rates differ", event(8000, 15), event(48000, 15), std::nullopt},
        {"telephone-event lists differ", event(8000, 15), event(8000, 11), 100},
        {"av1 absent level is 5", entry(Codec::Av1, 90000), av1_level5, 100},
        {"av1 level differs", entry(Codec::Av1, 90000), av1_level8, std::nullopt},
        {"h265 triples, levels 93 vs 120", with_ptl(Codec::H265, ProfileTierLevel{0, 0, 93}, {}),
         with_ptl(Codec::H265, ProfileTierLevel{0, 0, 120}, {}), 99},
        {"h265 tier differs", with_ptl(Codec::H265, ProfileTierLevel{0, 0, 93}, {}),
         with_ptl(Codec::H265, ProfileTierLevel{1, 0, 93}, {}), std::nullopt},
        {"h265 triple vs profile-id p+1", with_ptl(Codec::H265, ProfileTierLevel{0, 1, 93}, {}),
         with_ptl(Codec::H265, std::nullopt, 2), 90},
        {"h265 triple vs absent profile-id", with_ptl(Codec::H265, ProfileTierLevel{0, 1, 93}, {}),
         with_ptl(Codec::H265, std::nullopt, std::nullopt), std::nullopt},
        {"h265 no triples, absent is 1", with_ptl(Codec::H265, std::nullopt, std::nullopt),
         with_ptl(Codec::H265, std::nullopt, 1), 90},
        {"h266 triple vs profile-id 16p+1", with_ptl(Codec::H266, ProfileTierLevel{0, 1, 51}, {}),
         with_ptl(Codec::H266, std::nullopt, 17), 90},
        {"unknown codecs only match exactly", unknown, unknown_other, std::nullopt},
        {"unknown codecs equal", unknown, unknown, 100},
        {"vp8 differing only in fmtp", [] { auto p = entry(Codec::Vp8, 90000); p.spec.format.profile_id = 1; return p; }(),
         entry(Codec::Vp8, 90000), std::nullopt},
    };
    // The score is an optional, so a refused match is told apart from any number, and a failing
    // row does not stop the rest.
    for (const auto& c : cases) EXPECT_EQ(match_score(c.local, c.remote), c.score) << c.what;
}

TEST(ReadProfileLevelId, ClassesAndLevels) {
    struct Case {
        std::uint32_t plid;
        std::optional<H264ProfileLevel> read;
    };
    // The value reads as three bytes: profile_idc, profile_iop, level_idc. In 0x42e01f they are
    // 0x42, 0xe0 and 0x1f, which is level 31. The iop bits can change the class, as 0x4d001f is
    // Main but 0x4d801f is ConstrainedBaseline. Level 1b has two spellings here: level_idc 0, or
    // 11 together with iop bit 0x10, as in 0x42f00b.
    const Case cases[] = {
        {0x42e01f, H264ProfileLevel{H264Profile::ConstrainedBaseline, 31}},
        {0x42001f, H264ProfileLevel{H264Profile::Baseline, 31}},
        {0x4d001f, H264ProfileLevel{H264Profile::Main, 31}},
        {0x4d801f, H264ProfileLevel{H264Profile::ConstrainedBaseline, 31}},
        {0x58f01f, H264ProfileLevel{H264Profile::ConstrainedBaseline, 31}},
        {0x58801f, H264ProfileLevel{H264Profile::Baseline, 31}},
        {0x58001f, H264ProfileLevel{H264Profile::Extended, 31}},
        {0x64001f, H264ProfileLevel{H264Profile::High, 31}},
        {0x640c1f, H264ProfileLevel{H264Profile::ConstrainedHigh, 31}},
        {0xf41033, H264ProfileLevel{H264Profile::High444Intra, 51}},
        {0x2c1028, H264ProfileLevel{H264Profile::Cavlc444Intra, 40}},
        {0x42f00b, H264ProfileLevel{H264Profile::ConstrainedBaseline, kH264Level1b}},  // constraint_set3 with 11
        {0x64100b, std::nullopt},                                                      // High with iop 0x10
        {0x42e000, H264ProfileLevel{H264Profile::ConstrainedBaseline, kH264Level1b}},
        {0x42e01e, H264ProfileLevel{H264Profile::ConstrainedBaseline, 30}},
        {0x42e017, std::nullopt},  // level 2.3 does not exist
        {0x43e01f, std::nullopt},
        {0x64011f, std::nullopt},  // no pattern
    };
    for (const auto& c : cases) {
        // Hex output makes a failing value look as it does in the table.
        EXPECT_EQ(read_profile_level_id(c.plid), c.read) << std::hex << c.plid;
    }
    // 1b sits between levels 1 and 1.1.
    EXPECT_EQ(h264_level_ordinal(10), 0u);
    EXPECT_EQ(h264_level_ordinal(kH264Level1b), 1u);
    EXPECT_EQ(h264_level_ordinal(11), 2u);
    // Level 5.2 comes after sixteen lower positions, because 1b takes one of its own.
    EXPECT_EQ(h264_level_ordinal(52), 16u);
}

TEST(LevelOrdinals, H265AndH266) {
    EXPECT_EQ(h265_level_ordinal(30), 0u);
    EXPECT_EQ(h265_level_ordinal(60), 1u);
    EXPECT_EQ(h265_level_ordinal(186), 12u);
    // An unlisted H.265 level falls back to 0, the same position as the lowest real level.
    EXPECT_EQ(h265_level_ordinal(100), 0u);
    EXPECT_EQ(h266_level_ordinal(16), 0u);
    EXPECT_EQ(h266_level_ordinal(105), 13u);
    // H.266 goes the other way: an unlisted level gets 14, one past the highest listed position,
    // whether its value is small or large.
    EXPECT_EQ(h266_level_ordinal(8), 14u);
    EXPECT_EQ(h266_level_ordinal(200), 14u);
}

TEST(RetainCodecConfig, ReplacesH264WithTheBuiltInSet) {
    CodecConfig config{h264(0x42e01f), opus(10, true), h264(0x64001f)};
    // The builder gave all three entries 96; a distinct number shows that the Opus entry is
    // carried over untouched.
    config[1].pt = 111;
    retain_codec_config(config);
    // Both H.264 entries go, Opus stays and seven are appended: 1 + 7 = 8. The assertion stops the
    // test here because the loop below indexes up to config[7].
    ASSERT_EQ(config.size(), 8u);
    EXPECT_EQ(config[0].spec.codec, Codec::Opus);
    EXPECT_EQ(config[0].pt, 111);
    struct Row {
        Pt pt, rtx;
        std::uint32_t plid;
        std::uint8_t mode;
    };
    // Each row gives payload type, RTX, profile-level-id and packetization mode. The first three
    // profiles come in modes 1 and 0, High in mode 1 alone. The fourteen numbers are all
    // different, and none is the 111 Opus uses.
    const Row rows[] = {{127, 121, 0x42001f, 1}, {125, 107, 0x42001f, 0}, {108, 109, 0x42e01f, 1},
                        {124, 120, 0x42e01f, 0}, {123, 119, 0x4d001f, 1}, {35, 36, 0x4d001f, 0},
                        {114, 115, 0x64001f, 1}};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        // Offset by one, since the surviving Opus entry comes first.
        const PayloadParams& p = config[i + 1];
        EXPECT_EQ(p.pt, rows[i].pt);
        EXPECT_EQ(p.resend, rows[i].rtx);
        EXPECT_EQ(p.spec.clock_rate, 90000u);
        EXPECT_FALSE(p.spec.channels);
        EXPECT_EQ(p.spec.format.profile_level_id, rows[i].plid);
        EXPECT_EQ(p.spec.format.packetization_mode, rows[i].mode);
        EXPECT_EQ(p.spec.format.level_asymmetry_allowed, true);
        EXPECT_FALSE(p.red);
        // The entries start unlocked, so negotiation can still give them the remote's numbers.
        EXPECT_FALSE(p.locked);
        EXPECT_TRUE(p.fb_transport_cc && p.fb_nack && p.fb_pli && p.fb_fir && p.fb_remb);
    }
}

}  // namespace
}  // namespace pelago
