// Extended reports (RFC 3611): the receiver reference time block (type 4,
// section 4.4) and the DLRR block (type 5, section 4.5).
//
//   body:  SSRC | blocks
//   block: type (8) | reserved (8) | length in words (16) | contents
//   RRTR:  NTP time (64)
//   DLRR:  (SSRC | last RR | delay since last RR)...
//
// Blocks are read in order; a block of another type, or one cut short, ends
// the reading and the blocks before it are kept.

#include "media/rtcp/detail/kinds.hpp"
#include "media/rtcp/rtcp.hpp"

namespace pelago::rtcp {

using detail::u32_at;

std::expected<ExtendedReport, RtcpParseError> read_extended_report(std::span<const std::uint8_t> body) {
    if (body.size() < 4) return std::unexpected(RtcpParseError::ExtendedReportTooShort);
    ExtendedReport xr{.ssrc = u32_at(body, 0), .blocks = {}};
    std::size_t at = 4;
    while (at < body.size()) {
        const std::size_t left = body.size() - at;
        const std::uint8_t type = body[at];
        if (type == 4) {
            if (left < 12) break;
            xr.blocks.emplace_back(Rrtr{ntp_to_system_time(detail::u64_at(body, at + 4))});
            at += 12;
        } else if (type == 5) {
            if (left < 4) break;
            const std::size_t length = detail::u16_at(body, at + 2);
            Dlrr dlrr;
            std::size_t pos = at + 4;
            if (length > 2) {
                for (std::size_t i = 0; i < length / 3 && body.size() - pos >= 12; ++i, pos += 12) {
                    dlrr.items.push_back({u32_at(body, pos), u32_at(body, pos + 4), u32_at(body, pos + 8)});
                }
            }
            xr.blocks.emplace_back(std::move(dlrr));
            at = pos;
        } else {
            break;
        }
    }
    return xr;
}

namespace detail {

std::size_t words(const ExtendedReport& p) {
    std::size_t n = 2;
    for (const auto& b : p.blocks) {
        n += std::holds_alternative<Rrtr>(b) ? 3 : 1 + 3 * std::get<Dlrr>(b).items.size();
    }
    return n;
}

void write(const ExtendedReport& p, Writer& w) {
    w.header(0, 207, words(p));
    w.u32(p.ssrc);
    for (const auto& b : p.blocks) {
        if (const auto* rrtr = std::get_if<Rrtr>(&b)) {
            w.u8(4);
            w.u8(0);
            w.u16(2);
            w.u64(system_time_to_ntp(rrtr->ntp_time));
        } else {
            const auto& items = std::get<Dlrr>(b).items;
            w.u8(5);
            w.u8(0);
            w.u16(static_cast<std::uint16_t>(3 * items.size()));
            for (const auto& i : items) {
                w.u32(i.ssrc);
                w.u32(i.last_rr_time);
                w.u32(i.last_rr_delay);
            }
        }
    }
}

}  // namespace detail
}  // namespace pelago::rtcp
