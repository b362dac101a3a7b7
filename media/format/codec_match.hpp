#pragma once
// Whether a remote payload fits a local one and how well, the H.264
// profile-level-id reading it relies on, and the built-in H.264 set.

#include <cstdint>
#include <optional>

#include "media/format/payload_params.hpp"

namespace pelago {

// H.264 profile classes, in their fixed order.
enum class H264Profile : std::uint8_t {
    Baseline,
    ConstrainedBaseline,
    Main,
    Extended,
    High,
    ConstrainedHigh,
    High10,
    High422,
    High444,
    High10Intra,
    High422Intra,
    High444Intra,
    Cavlc444Intra,
};

// A profile class with its level_idc; level 1b reads as 0.
struct H264ProfileLevel {
    H264Profile profile = H264Profile::Baseline;
    std::uint8_t level = 31;
    friend bool operator==(const H264ProfileLevel&, const H264ProfileLevel&) = default;
};

inline constexpr std::uint8_t kH264Level1b = 0;

// Nothing when the profile_idc, the level_idc or the profile_iop pattern is
// not one H.264 knows.
[[nodiscard]] std::optional<H264ProfileLevel> read_profile_level_id(std::uint32_t profile_level_id);

// Position of a level from the lowest; used to compare levels.
[[nodiscard]] unsigned h264_level_ordinal(std::uint8_t level);
[[nodiscard]] unsigned h265_level_ordinal(std::uint8_t level_id);
[[nodiscard]] unsigned h266_level_ordinal(std::uint8_t level);

// Exact equality of codec, clock rate, channels and every format parameter.
[[nodiscard]] bool spec_equal(const CodecSpec& a, const CodecSpec& b);

// 100 is a perfect fit; nothing means the remote entry cannot stand for the
// local one.
[[nodiscard]] std::optional<unsigned> match_score(const PayloadParams& local, const PayloadParams& remote);

// Replaces every H.264 entry with the built-in H.264 set, appended after the
// other entries in their order.
void retain_codec_config(CodecConfig& config);

}  // namespace pelago
