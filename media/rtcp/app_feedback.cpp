// Application-layer feedback (type 206, format 15, RFC 4585 section 6.4),
// first read as REMB:
//
//   REMB body: sender SSRC | media SSRC = 0 | "REMB" | N (8) | exp (6) mantissa (18) | N SSRCs
//
// and otherwise kept as opaque `AppSpecificFeedback`.

#include <algorithm>
#include <cmath>

#include "media/rtcp/detail/kinds.hpp"
#include "media/rtcp/rtcp.hpp"

namespace pelago::rtcp {

using detail::u32_at;

std::expected<Remb, RtcpParseError> read_remb(std::span<const std::uint8_t> body) {
    if (body.size() < 16) return std::unexpected(RtcpParseError::RembTooShort);
    if (u32_at(body, 4) != 0) return std::unexpected(RtcpParseError::RembSsrcNotZero);
    if (!(body[8] == 'R' && body[9] == 'E' && body[10] == 'M' && body[11] == 'B')) {
        return std::unexpected(RtcpParseError::RembMissingIdentifier);
    }
    const std::size_t n = body[12];
    const int exponent = body[13] >> 2;
    const std::uint32_t mantissa = std::uint32_t{body[13] & 3u} << 16 | detail::u16_at(body, 14);
    if (body.size() < 16 + 4 * n) return std::unexpected(RtcpParseError::RembSsrcsTooShort);
    Remb remb{.sender_ssrc = u32_at(body, 0), .ssrc = 0, .bitrate = 0, .ssrcs = {}};
    // Exact in a float: the mantissa has 18 bits.
    remb.bitrate = std::ldexp(static_cast<float>(mantissa), exponent);
    remb.ssrcs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) remb.ssrcs.push_back(u32_at(body, 16 + 4 * i));
    return remb;
}

std::expected<AppSpecificFeedback, RtcpParseError> read_app_specific_feedback(std::span<const std::uint8_t> body) {
    if (body.size() < 8) return std::unexpected(RtcpParseError::AppSpecificFeedbackTooShort);
    return AppSpecificFeedback{
        .sender_ssrc = u32_at(body, 0),
        .media_ssrc = u32_at(body, 4),
        .payload = std::make_shared<const std::vector<std::uint8_t>>(body.begin() + 8, body.end()),
    };
}

namespace detail {

std::size_t words(const Remb& p) { return 5 + p.ssrcs.size(); }
std::size_t words(const AppSpecificFeedback& p) { return 3 + (p.payload->size() + 3) / 4; }

void write(const Remb& p, Writer& w) {
    w.header(15, 206, words(p));
    w.u32(p.sender_ssrc);
    w.u32(0);
    w.bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("REMB"), 4));
    w.u8(static_cast<std::uint8_t>(p.ssrcs.size()));
    // The bitrate, clamped to what 18 bits of mantissa and 6 of exponent
    // hold, halved until the mantissa fits.
    double bitrate = std::isnan(p.bitrate) ? 0.0 : std::clamp<double>(p.bitrate, 0.0, std::ldexp(262143.0, 63));
    std::uint32_t exponent = 0;
    while (bitrate >= 262144.0) {
        bitrate /= 2;
        ++exponent;
    }
    const auto mantissa = static_cast<std::uint32_t>(std::floor(bitrate));
    w.u8(static_cast<std::uint8_t>(exponent << 2 | mantissa >> 16));
    w.u16(static_cast<std::uint16_t>(mantissa));
    for (Ssrc s : p.ssrcs) w.u32(s);
}

void write(const AppSpecificFeedback& p, Writer& w) {
    // A payload that does not fill whole words is padded as RTCP pads (the
    // padding bit, the count in the last octet), so that it reads back at
    // its own length rather than with zeros appended.
    const std::size_t pad = (4 - p.payload->size() % 4) % 4;
    w.header(static_cast<std::uint8_t>(15 | (pad != 0 ? 0x20 : 0)), 206, words(p));
    w.u32(p.sender_ssrc);
    w.u32(p.media_ssrc);
    w.bytes(*p.payload);
    if (pad != 0) {
        w.zeros(pad - 1);
        w.u8(static_cast<std::uint8_t>(pad));
    }
}

}  // namespace detail
}  // namespace pelago::rtcp
