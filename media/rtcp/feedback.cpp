// Generic NACK (RFC 4585 section 6.2.1), PLI (6.3.1) and FIR (RFC 5104
// section 4.3.1).
//
//   NACK body: sender SSRC | media SSRC | (PID 16 | BLP 16)...
//   PLI body:  sender SSRC | media SSRC
//   FIR body:  sender SSRC | media SSRC (unused) | (SSRC | seq 8 | reserved 24)...

#include <algorithm>

#include "media/rtcp/detail/kinds.hpp"
#include "media/rtcp/rtcp.hpp"

namespace pelago::rtcp {

using detail::u16_at;
using detail::u32_at;

std::expected<Nack, RtcpParseError> read_nack(std::span<const std::uint8_t> body) {
    if (body.size() < 12) return std::unexpected(RtcpParseError::NackTooShort);
    Nack nack{.sender_ssrc = u32_at(body, 0), .ssrc = u32_at(body, 4), .reports = {}};
    const std::size_t n = std::min<std::size_t>((body.size() - 8) / 4, 31);
    for (std::size_t i = 0; i < n; ++i) {
        nack.reports.push({.pid = u16_at(body, 8 + 4 * i), .blp = u16_at(body, 10 + 4 * i)});
    }
    return nack;
}

std::expected<Pli, RtcpParseError> read_pli(std::span<const std::uint8_t> body) {
    if (body.size() < 8) return std::unexpected(RtcpParseError::PliTooShort);
    return Pli{.sender_ssrc = u32_at(body, 0), .ssrc = u32_at(body, 4)};
}

std::expected<Fir, RtcpParseError> read_fir(std::span<const std::uint8_t> body) {
    if (body.size() < 16) return std::unexpected(RtcpParseError::FirTooShort);
    Fir fir{.sender_ssrc = u32_at(body, 0), .reports = {}};
    const std::size_t n = std::min<std::size_t>((body.size() - 8) / 8, 31);
    for (std::size_t i = 0; i < n; ++i) fir.reports.push({.ssrc = u32_at(body, 8 + 8 * i), .seq_no = body[12 + 8 * i]});
    return fir;
}

namespace detail {

std::size_t words(const Nack& p) { return 3 + p.reports.size(); }
std::size_t words(const Pli&) { return 3; }
std::size_t words(const Fir& p) { return 3 + 2 * p.reports.size(); }

void write(const Nack& p, Writer& w) {
    w.header(1, 205, words(p));
    w.u32(p.sender_ssrc);
    w.u32(p.ssrc);
    for (const auto& e : p.reports) {
        w.u16(e.pid);
        w.u16(e.blp);
    }
}

void write(const Pli& p, Writer& w) {
    w.header(1, 206, words(p));
    w.u32(p.sender_ssrc);
    w.u32(p.ssrc);
}

void write(const Fir& p, Writer& w) {
    w.header(4, 206, words(p));
    w.u32(p.sender_ssrc);
    // The media SSRC field is unused by FIR; it carries the first entry's.
    w.u32(p.reports.empty() ? 0 : p.reports[0].ssrc);
    for (const auto& e : p.reports) {
        w.u32(e.ssrc);
        w.u8(e.seq_no);
        w.zeros(3);
    }
}

}  // namespace detail
}  // namespace pelago::rtcp
