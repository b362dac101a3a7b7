#pragma once
// The codec vocabulary of a session: one `PayloadParams` per payload type,
// with its codec, clock rate, channels, format parameters, RTCP feedback and
// its retransmission and redundancy companions. The same record describes
// the local codec configuration and the payload list of a remote m-line.

#include <cstdint>
#include <optional>
#include <vector>

#include "media/common/ids.hpp"
#include "media/packet/codec.hpp"

namespace pelago {

// Profile, tier and level of H.265 or H.266 as one value. `profile` is the
// profile number p: for H.265 it stands for profile-id p + 1, for H.266 for
// profile-id 16 p + 1.
struct ProfileTierLevel {
    std::uint8_t tier = 0;
    std::uint8_t profile = 0;
    std::uint8_t level = 0;
    friend bool operator==(const ProfileTierLevel&, const ProfileTierLevel&) = default;
};

// The a=fmtp parameters a codec entry may carry; absent is distinct from
// every value.
struct FormatParams {
    std::optional<std::uint8_t> min_p_time;
    std::optional<bool> stereo;
    std::optional<bool> sprop_stereo;
    std::optional<bool> use_inband_fec;
    std::optional<bool> use_dtx;
    std::optional<bool> level_asymmetry_allowed;
    std::optional<std::uint8_t> packetization_mode;
    std::optional<std::uint32_t> profile_level_id;
    std::optional<std::uint32_t> profile_id;
    std::optional<std::uint8_t> av1_profile;
    std::optional<std::uint8_t> av1_level_idx;
    std::optional<std::uint8_t> av1_tier;
    std::optional<ProfileTierLevel> h265_ptl;
    std::optional<ProfileTierLevel> h266_ptl;
    std::optional<std::uint16_t> sprop_max_don_diff;
    // The highest telephone-event number; absent counts as 16 where a bound
    // is needed.
    std::optional<std::uint8_t> max_event;
    friend bool operator==(const FormatParams&, const FormatParams&) = default;
};

struct CodecSpec {
    Codec codec = Codec::Unknown;
    std::uint32_t clock_rate = 0;  // Hz
    std::optional<std::uint8_t> channels;
    FormatParams format;
    friend bool operator==(const CodecSpec&, const CodecSpec&) = default;
};

struct PayloadParams {
    Pt pt = 0;
    std::optional<Pt> resend;  // the RTX payload that retransmits this one
    std::optional<Pt> red;     // the RED payload that carries this one
    CodecSpec spec;
    bool fb_transport_cc = false;
    bool fb_nack = false;
    bool fb_pli = false;
    bool fb_fir = false;
    bool fb_remb = false;
    bool locked = false;  // negotiation fixed the entry's numbers
    friend bool operator==(const PayloadParams&, const PayloadParams&) = default;
};

// Ordered: negotiation visits the entries in this order.
using CodecConfig = std::vector<PayloadParams>;

}  // namespace pelago
