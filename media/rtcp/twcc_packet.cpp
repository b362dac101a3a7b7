// Transport-wide congestion control feedback (type 205, format 15):
//
//   body: sender SSRC | media SSRC | base seq (16) | status count (16) |
//         reference time (24, x 64 ms) | feedback count (8) |
//         chunks covering `status count` statuses | deltas | padding
//
// Chunks are read until they cover the status count; then one delta of the
// size its symbol asks for per received status, so every read packet has
// exactly the deltas its statuses need.

#include "media/rtcp/detail/kinds.hpp"
#include "media/rtcp/rtcp.hpp"

namespace pelago::rtcp {

using detail::u16_at;
using detail::u32_at;

std::expected<Twcc, RtcpParseError> read_twcc(std::span<const std::uint8_t> body) {
    if (body.size() < 16) return std::unexpected(RtcpParseError::TwccTooShort);
    Twcc t{
        .sender_ssrc = u32_at(body, 0),
        .ssrc = u32_at(body, 4),
        .base_seq = u16_at(body, 8),
        .status_count = u16_at(body, 10),
        .reference_time = detail::u24_at(body, 12),
        .feedback_count = body[15],
        .chunks = {},
        .delta = {},
    };
    std::size_t at = 16;
    std::size_t covered = 0;
    while (covered < t.status_count) {
        if (body.size() - at < 2) return std::unexpected(RtcpParseError::TwccChunkTooShort);
        const PacketChunk chunk{u16_at(body, at)};
        t.chunks.push_back(chunk);
        covered += chunk.status_count();
        at += 2;
    }
    std::size_t statuses = 0;
    for (const PacketChunk& chunk : t.chunks) {
        for (std::size_t i = 0; i < chunk.status_count() && statuses < t.status_count; ++i, ++statuses) {
            const TwccSymbol s = chunk.symbol(i);
            if (s == TwccSymbol::ReceivedSmallDelta) {
                if (body.size() - at < 1) return std::unexpected(RtcpParseError::TwccSmallDeltasTooShort);
                t.delta.push_back({DeltaSize::Small, static_cast<std::int16_t>(body[at])});
                at += 1;
            } else if (s == TwccSymbol::ReceivedLargeOrNegativeDelta) {
                if (body.size() - at < 2) return std::unexpected(RtcpParseError::TwccLargeDeltasTooShort);
                t.delta.push_back({DeltaSize::Large, static_cast<std::int16_t>(u16_at(body, at))});
                at += 2;
            }
        }
    }
    return t;
}

namespace detail {
namespace {
std::size_t twcc_bytes_after_fixed(const Twcc& p) {
    std::size_t n = 2 * p.chunks.size();
    for (const auto& d : p.delta) n += d.wire_size();
    return n;
}
}  // namespace

std::size_t words(const Twcc& p) { return 5 + (twcc_bytes_after_fixed(p) + 3) / 4; }

void write(const Twcc& p, Writer& w) {
    const std::size_t body = twcc_bytes_after_fixed(p);
    const std::size_t pad = (4 - body % 4) % 4;
    w.header(static_cast<std::uint8_t>(15 | (pad != 0 ? 0x20 : 0)), 205, words(p));
    w.u32(p.sender_ssrc);
    w.u32(p.ssrc);
    w.u16(p.base_seq);
    w.u16(p.status_count);
    w.u24(p.reference_time);
    w.u8(p.feedback_count);
    for (const auto& c : p.chunks) w.u16(c.bits);
    for (const auto& d : p.delta) {
        if (d.size == DeltaSize::Small) {
            w.u8(static_cast<std::uint8_t>(d.ticks));
        } else {
            w.u16(static_cast<std::uint16_t>(d.ticks));
        }
    }
    // RTCP padding: zeros, the last one holding how many there are.
    if (pad != 0) {
        w.zeros(pad - 1);
        w.u8(static_cast<std::uint8_t>(pad));
    }
}

}  // namespace detail
}  // namespace pelago::rtcp
