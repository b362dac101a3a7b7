/*
 * Scores how well a local and a remote payload description fit together, and replaces the H.264
 * entries of a codec list. match_score() gives 100 to equal specs, refuses pairs that differ in
 * codec or clock rate, and leaves the format parameters to a rule for the codec. A higher score is
 * a better fit, and no value means the two do not go together. For H.264, H.265 and H.266, ordered
 * tables turn levels into positions, so that distance between levels costs points. Nothing is kept
 * between calls.
 */
#include "media/format/codec_match.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace pelago {

namespace {

// A row matches when idc is equal and the constraint byte under mask gives value; bits outside the
// mask are ignored. For 0x42e01f the byte 0xe0 under 0x4F is 0x40, Constrained Baseline; for
// 0x42001f it is 0, Baseline.
struct ProfilePattern {
    std::uint8_t idc;
    std::uint8_t mask;
    std::uint8_t value;
    H264Profile profile;
};

// First match wins: the constrained forms stand before the plain ones.
constexpr std::array<ProfilePattern, 16> kPatterns{{
    {0x42, 0x4F, 0x40, H264Profile::ConstrainedBaseline},
    {0x4D, 0x8F, 0x80, H264Profile::ConstrainedBaseline},
    {0x58, 0xCF, 0xC0, H264Profile::ConstrainedBaseline},
    {0x42, 0x4F, 0x00, H264Profile::Baseline},
    {0x58, 0xCF, 0x80, H264Profile::Baseline},
    {0x4D, 0xAF, 0x00, H264Profile::Main},
    {0x58, 0xCF, 0x00, H264Profile::Extended},
    {0x64, 0xFF, 0x00, H264Profile::High},
    {0x64, 0xFF, 0x0C, H264Profile::ConstrainedHigh},
    {0x6E, 0xFF, 0x00, H264Profile::High10},
    {0x7A, 0xFF, 0x00, H264Profile::High422},
    {0xF4, 0xFF, 0x00, H264Profile::High444},
    {0x6E, 0xFF, 0x10, H264Profile::High10Intra},
    {0x7A, 0xFF, 0x10, H264Profile::High422Intra},
    {0xF4, 0xFF, 0x10, H264Profile::High444Intra},
    {0x2C, 0xFF, 0x10, H264Profile::Cavlc444Intra},
}};

// Lowest first; 1b (0) sits between 1 and 1.1.
constexpr std::array<std::uint8_t, 17> kH264Levels{10, kH264Level1b, 11, 12, 13, 20, 21, 22, 30,
                                                   31, 32,           40, 41, 42, 50, 51, 52};

template <std::size_t N>
std::optional<unsigned> position(const std::array<std::uint8_t, N>& table, std::uint8_t v) {
    const auto* it = std::find(table.begin(), table.end(), v);
    if (it == table.end()) return std::nullopt;
    return static_cast<unsigned>(it - table.begin());
}

// Compares first because an unsigned difference below zero would wrap around.
unsigned distance(unsigned a, unsigned b) { return a > b ? a - b : b - a; }

// Differences only lower the score and do not refuse: a pair that differs in use_dtx alone gets
// 96, one that differs in everything 77. An absent stereo flag counts as false.
std::optional<unsigned> opus_score(const FormatParams& a, const FormatParams& b) {
    unsigned score = a.min_p_time == b.min_p_time ? 100 : 99;
    if (a.use_inband_fec != b.use_inband_fec) score -= 2;
    if (a.use_dtx != b.use_dtx) score -= 4;
    if (a.stereo.value_or(false) != b.stereo.value_or(false)) score -= 8;
    if (a.sprop_stereo.value_or(false) != b.sprop_stereo.value_or(false)) score -= 8;
    return score;
}

std::optional<unsigned> h264_score(const FormatParams& a, const FormatParams& b) {
    // An absent mode counts as 0, and different modes do not go together whatever the profile.
    if (a.packetization_mode.value_or(0) != b.packetization_mode.value_or(0)) return std::nullopt;
    const auto read = [](const FormatParams& f) -> std::optional<H264ProfileLevel> {
        // An absent profile-level-id stands for Baseline at level 3.1. One that is present but
        // unreadable gives no match instead of this default.
        if (!f.profile_level_id) return H264ProfileLevel{H264Profile::Baseline, 31};
        return read_profile_level_id(*f.profile_level_id);
    };
    const auto pa = read(a);
    const auto pb = read(b);
    if (!pa || !pb || pa->profile != pb->profile) return std::nullopt;
    // Profiles are compared by meaning, so 0x42e01f and 0x4d801f are the same Constrained
    // Baseline. Levels 31 and 42 sit at positions 9 and 13 and score 96.
    return 100 - distance(h264_level_ordinal(pa->level), h264_level_ordinal(pb->level));
}

// H.265 and H.266 share the rule; they differ in the triple's field, the
// level ordinals and what profile-id a triple's profile stands for.
std::optional<unsigned> ptl_score(const std::optional<ProfileTierLevel>& ta, std::optional<std::uint32_t> ida,
                                  const std::optional<ProfileTierLevel>& tb, std::optional<std::uint32_t> idb,
                                  unsigned (*ordinal)(std::uint8_t), std::uint32_t (*profile_id)(std::uint8_t)) {
    if (ta && tb) {
        if (ta->profile != tb->profile || ta->tier != tb->tier) return std::nullopt;
        return 100 - distance(ordinal(ta->level), ordinal(tb->level));
    }
    if (ta || tb) {
        // With a triple on one side only, the other side's profile-id, 1 when absent, must be the
        // one the triple's profile stands for. There is no second level to compare, so the score
        // is a flat 90.
        const auto& triple = ta ? *ta : *tb;
        const std::uint32_t other = (ta ? idb : ida).value_or(1);
        if (other != profile_id(triple.profile)) return std::nullopt;
        return 90;
    }
    if (ida.value_or(1) != idb.value_or(1)) return std::nullopt;
    return 90;
}

std::uint32_t h265_profile_id(std::uint8_t p) { return std::uint32_t{p} + 1; }
// Profile 0 gives 1 and profile 1 gives 17. As in the H.265 form, 0 maps to the value an absent
// profile-id counts as.
std::uint32_t h266_profile_id(std::uint8_t p) { return 16 * std::uint32_t{p} + 1; }

// All entries made here share the 90 kHz clock, permission for asymmetric levels and the full set
// of feedback types; only the arguments vary.
PayloadParams h264_entry(Pt pt, Pt rtx, std::uint32_t profile_level_id, std::uint8_t mode) {
    PayloadParams p;
    p.pt = pt;
    p.resend = rtx;
    p.spec.codec = Codec::H264;
    p.spec.clock_rate = 90000;
    p.spec.format.level_asymmetry_allowed = true;
    p.spec.format.profile_level_id = profile_level_id;
    p.spec.format.packetization_mode = mode;
    p.fb_transport_cc = p.fb_nack = p.fb_pli = p.fb_fir = p.fb_remb = true;
    return p;
}

}  // namespace

// Splits the low 24 bits into profile, constraint and level bytes. An unknown profile or level
// gives no value, and so does a constraint byte that fits no row, such as 0x40 with profile 0x64.
std::optional<H264ProfileLevel> read_profile_level_id(std::uint32_t v) {
    const auto idc = static_cast<std::uint8_t>((v >> 16) & 0xff);
    const auto iop = static_cast<std::uint8_t>((v >> 8) & 0xff);
    const auto level_idc = static_cast<std::uint8_t>(v & 0xff);
    constexpr std::array<std::uint8_t, 8> kIdcs{66, 77, 88, 100, 110, 122, 244, 44};
    if (!position(kIdcs, idc) || !position(kH264Levels, level_idc)) return std::nullopt;
    std::uint8_t level = level_idc;
    const bool constraint_set3 = (iop & 0x10) != 0;
    // Level 1b is written as level 11 with constraint_set3 in these three profiles: 0x42f00b is
    // Constrained Baseline at 1b. For other profiles the bit keeps its part in the pattern table,
    // where it marks the intra forms.
    if (level_idc == 11 && constraint_set3 && (idc == 66 || idc == 77 || idc == 88)) level = kH264Level1b;
    for (const auto& row : kPatterns) {
        if (row.idc == idc && (iop & row.mask) == row.value) return H264ProfileLevel{row.profile, level};
    }
    return std::nullopt;
}

// An unknown level shares position 0 with level 1.
unsigned h264_level_ordinal(std::uint8_t level) { return position(kH264Levels, level).value_or(0); }

unsigned h265_level_ordinal(std::uint8_t level_id) {
    constexpr std::array<std::uint8_t, 12> kLevels{60, 63, 90, 93, 120, 123, 150, 153, 156, 180, 183, 186};
    const auto p = position(kLevels, level_id);
    // Known levels count from 1, so 0 is left for an unknown one; 93 gives 4.
    return p ? *p + 1 : 0;
}

unsigned h266_level_ordinal(std::uint8_t level) {
    constexpr std::array<std::uint8_t, 14> kLevels{16, 32, 35, 48, 51, 64, 67, 80, 83, 86, 96, 99, 102, 105};
    // An unknown level goes one past the last position, 13.
    return position(kLevels, level).value_or(14);
}

bool spec_equal(const CodecSpec& a, const CodecSpec& b) { return a == b; }

std::optional<unsigned> match_score(const PayloadParams& local, const PayloadParams& remote) {
    const CodecSpec& l = local.spec;
    const CodecSpec& r = remote.spec;
    // Stands first, so equal specs match even for a codec that has no rule in the switch below.
    if (spec_equal(l, r)) return 100;
    if (l.codec != r.codec || r.codec == Codec::Unknown || l.clock_rate != r.clock_rate) return std::nullopt;
    // Decided before the channel check, so neither channels nor format parameters matter here.
    if (l.codec == Codec::TelephoneEvent) return 100;
    if (l.channels != r.channels) return std::nullopt;
    const FormatParams& a = l.format;
    const FormatParams& b = r.format;
    switch (l.codec) {
    case Codec::Opus: return opus_score(a, b);
    case Codec::H264: return h264_score(a, b);
    case Codec::H265:
        return ptl_score(a.h265_ptl, a.profile_id, b.h265_ptl, b.profile_id, h265_level_ordinal, h265_profile_id);
    case Codec::H266:
        return ptl_score(a.h266_ptl, a.profile_id, b.h266_ptl, b.profile_id, h266_level_ordinal, h266_profile_id);
    case Codec::Vp9:
        if (a.profile_id.value_or(0) != b.profile_id.value_or(0)) return std::nullopt;
        return 100;
    case Codec::Av1:
        // Absent values count as profile 0, level index 5 and tier 0, so a side that leaves them
        // out matches one that spells them out. Unlike the H.26x levels, a different level index
        // refuses the match.
        if (a.av1_profile.value_or(0) != b.av1_profile.value_or(0) ||
            a.av1_level_idx.value_or(5) != b.av1_level_idx.value_or(5) ||
            a.av1_tier.value_or(0) != b.av1_tier.value_or(0)) {
            return std::nullopt;
        }
        return 100;
    default: return std::nullopt;
    }
}

void retain_codec_config(CodecConfig& config) {
    // Removing the old entries first keeps repeated calls from piling up duplicates. Other codecs
    // keep their order and end up ahead of the H.264 ones.
    std::erase_if(config, [](const PayloadParams& p) { return p.spec.codec == Codec::H264; });
    // Payload type, resend payload type, profile-level-id, packetization mode. The ids read as
    // Baseline, Constrained Baseline, Main and High, all at level 31 (0x1f); the first three come
    // in modes 1 and 0, High in mode 1 only.
    config.push_back(h264_entry(127, 121, 0x42001f, 1));
    config.push_back(h264_entry(125, 107, 0x42001f, 0));
    config.push_back(h264_entry(108, 109, 0x42e01f, 1));
    config.push_back(h264_entry(124, 120, 0x42e01f, 0));
    config.push_back(h264_entry(123, 119, 0x4d001f, 1));
    config.push_back(h264_entry(35, 36, 0x4d001f, 0));
    config.push_back(h264_entry(114, 115, 0x64001f, 1));
}

}  // namespace pelago
