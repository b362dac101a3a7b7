// Sender and receiver reports (RFC 3550 sections 6.4.1 and 6.4.2).
//
//   SR body: sender SSRC | NTP time (64) | RTP time | packet count | octet count | report blocks
//   RR body: sender SSRC | report blocks
//   block:   SSRC | fraction lost (8) | cumulative lost (24) | highest seq | jitter | LSR | DLSR
//
// How many blocks are read comes from the body's length, not the header's
// count.

#include <algorithm>

#include "media/rtcp/detail/kinds.hpp"
#include "media/rtcp/rtcp.hpp"

namespace pelago::rtcp {
namespace {

using detail::u32_at;

// Size in bytes of one reception report on the wire, six 32-bit words. The 6 per report in the
// words functions below is the same size in words, so the two must change together.
constexpr std::size_t kBlock = 24;

// Does no bounds check of its own: the caller must make sure that 24 bytes follow `at`.
ReceptionReport read_block(std::span<const std::uint8_t> b, std::size_t at) {
    return ReceptionReport{
        .ssrc = u32_at(b, at),
        .fraction_lost = b[at + 4],
        .packets_lost = detail::u24_at(b, at + 5),
        .max_seq = u32_at(b, at + 8),
        .jitter = u32_at(b, at + 12),
        .last_sr_time = u32_at(b, at + 16),
        .last_sr_delay = u32_at(b, at + 20),
    };
}

// Needs `from + count * kBlock` to lie within the body and `count` to be at most 31, since pushing
// to a full list is a fault. Both callers bound the count by the body's length first.
void read_blocks(std::span<const std::uint8_t> body, std::size_t from, std::size_t count,
                 ReportList<ReceptionReport>& out) {
    for (std::size_t i = 0; i < count; ++i) out.push(read_block(body, from + i * kBlock));
}

void write_blocks(const ReportList<ReceptionReport>& reports, detail::Writer& w) {
    for (const auto& r : reports) {
        w.u32(r.ssrc);
        w.u8(r.fraction_lost);
        w.u24(r.packets_lost);
        w.u32(r.max_seq);
        w.u32(r.jitter);
        w.u32(r.last_sr_time);
        w.u32(r.last_sr_delay);
    }
}

}  // namespace

std::expected<SenderReport, RtcpParseError> read_sender_report(std::span<const std::uint8_t> body) {
    if (body.size() < 24) return std::unexpected(RtcpParseError::SenderInfoTooShort);
    SenderReport sr;
    sr.sender_info = SenderInfo{
        .ssrc = u32_at(body, 0),
        .ntp_time = ntp_to_system_time(detail::u64_at(body, 4)),
        .rtp_time = MediaTime(u32_at(body, 12), 1),
        .sender_packet_count = u32_at(body, 16),
        .sender_octet_count = u32_at(body, 20),
    };
    // Bytes after the last whole block are ignored, not refused. A 47-byte body gives 0 reports, a
    // 48-byte one gives 1, and room for 40 blocks is cut to 31.
    const std::size_t blocks = body.size() < 48 ? 0 : std::min<std::size_t>((body.size() - 24) / kBlock, 31);
    read_blocks(body, 24, blocks, sr.reports);
    return sr;
}

std::expected<ReceiverReport, RtcpParseError> read_receiver_report(std::span<const std::uint8_t> body) {
    if (body.size() < 4) return std::unexpected(RtcpParseError::ReceiverReportTooShort);
    ReceiverReport rr;
    rr.sender_ssrc = u32_at(body, 0);
    // The same rule with only the 4-byte SSRC in front, so the first block needs 4 + 24 = 28
    // bytes.
    const std::size_t blocks = body.size() < 28 ? 0 : std::min<std::size_t>((body.size() - 4) / kBlock, 31);
    read_blocks(body, 4, blocks, rr.reports);
    return rr;
}

namespace detail {

// One header word and six of sender info, then six per report: 13 words for one report.
std::size_t words(const SenderReport& p) { return 7 + 6 * p.reports.size(); }
std::size_t words(const ReceiverReport& p) { return 2 + 6 * p.reports.size(); }

void write(const SenderReport& p, Writer& w) {
    // The list's limit of 31 keeps the count within the header's five bits.
    w.header(static_cast<std::uint8_t>(p.reports.size()), 200, words(p));
    const SenderInfo& s = p.sender_info;
    w.u32(s.ssrc);
    w.u64(system_time_to_ntp(s.ntp_time));
    // Only the low 32 bits of the ticks go out, so a larger tick value wraps as RTP timestamps do.
    w.u32(static_cast<std::uint32_t>(s.rtp_time.ticks()));
    w.u32(s.sender_packet_count);
    w.u32(s.sender_octet_count);
    write_blocks(p.reports, w);
}

void write(const ReceiverReport& p, Writer& w) {
    w.header(static_cast<std::uint8_t>(p.reports.size()), 201, words(p));
    w.u32(p.sender_ssrc);
    write_blocks(p.reports, w);
}

}  // namespace detail
}  // namespace pelago::rtcp
