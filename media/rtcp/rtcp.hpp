#pragma once
// Reading and writing each RTCP packet kind.
//
// Readers take the packet body: the bytes after the 4-byte header up to the
// end of the packet less its padding (the compound reader cuts it). They fail
// with a fixed text and no partial result, and never read past the body,
// whatever counts and lengths the packet claims. Lists hold at most 31
// entries; a packet with more keeps the first 31.
//
// Writers write header and body into a buffer sized to hold
// 4 x `rtcp_length_words` bytes and return the bytes written; they do not fail.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "media/rtcp/errors.hpp"
#include "media/rtcp/header.hpp"
#include "media/rtcp/packets.hpp"

namespace pelago::rtcp {

// --- readers ---------------------------------------------------------------

[[nodiscard]] std::expected<SenderReport, RtcpParseError> read_sender_report(std::span<const std::uint8_t> body);
[[nodiscard]] std::expected<ReceiverReport, RtcpParseError> read_receiver_report(std::span<const std::uint8_t> body);
[[nodiscard]] std::expected<Descriptions, RtcpParseError> read_descriptions(std::span<const std::uint8_t> body);
// The SSRC count comes from the header.
[[nodiscard]] std::expected<Goodbye, RtcpParseError> read_goodbye(const RtcpHeader& header,
                                                                  std::span<const std::uint8_t> body);
[[nodiscard]] std::expected<Nack, RtcpParseError> read_nack(std::span<const std::uint8_t> body);
[[nodiscard]] std::expected<Twcc, RtcpParseError> read_twcc(std::span<const std::uint8_t> body);
[[nodiscard]] std::expected<Pli, RtcpParseError> read_pli(std::span<const std::uint8_t> body);
[[nodiscard]] std::expected<Fir, RtcpParseError> read_fir(std::span<const std::uint8_t> body);
[[nodiscard]] std::expected<Remb, RtcpParseError> read_remb(std::span<const std::uint8_t> body);
[[nodiscard]] std::expected<AppSpecificFeedback, RtcpParseError> read_app_specific_feedback(
    std::span<const std::uint8_t> body);
[[nodiscard]] std::expected<ExtendedReport, RtcpParseError> read_extended_report(std::span<const std::uint8_t> body);

// The body by the header's type and format. Application-layer feedback is
// read as REMB first, then as `AppSpecificFeedback`. APP, SLI and RPSI are
// refused with their "Ignore ..." texts.
[[nodiscard]] std::expected<Rtcp, RtcpParseError> read_rtcp_body(const RtcpHeader& header,
                                                                 std::span<const std::uint8_t> body);
// Header and body of one packet already cut of its padding.
[[nodiscard]] std::expected<Rtcp, RtcpParseError> read_rtcp(std::span<const std::uint8_t> packet);

// --- sizes -----------------------------------------------------------------

// Words of the packet, header included:
//   SR 7 + 6n | RR 2 + 6n | XR 2 + blocks (RRTR 3, DLRR 1 + 3n) |
//   SDES 1 + chunks (each ceil((4 + sum(2 + len) + 1) / 4)) | BYE 1 + n |
//   NACK 3 + n | PLI 3 | FIR 3 + 2n | TWCC 5 + ceil((2 chunks + delta bytes) / 4) |
//   REMB 5 + n | APP feedback 3 + ceil(payload / 4)
[[nodiscard]] std::size_t rtcp_length_words(const Rtcp& packet);

// Words one entry takes in its packet: a reception report 6, an SSRC or NACK
// entry 1, a FIR entry 2, an SDES chunk its own length.
[[nodiscard]] constexpr std::size_t entry_words(const ReceptionReport&) { return 6; }
[[nodiscard]] constexpr std::size_t entry_words(const Ssrc&) { return 1; }
[[nodiscard]] constexpr std::size_t entry_words(const NackEntry&) { return 1; }
[[nodiscard]] constexpr std::size_t entry_words(const FirEntry&) { return 2; }
[[nodiscard]] std::size_t entry_words(const Sdes& chunk);

// True when a kind that carries a list has no entries: RR, XR, SDES, BYE,
// NACK, FIR. SR, PLI, TWCC, REMB and application feedback are never empty.
[[nodiscard]] bool rtcp_is_empty(const Rtcp& packet);

// Moves entries from the front of `source` to the end of `target`, in order,
// while `target` holds fewer than 31 and `budget_words` still covers the next
// entry; the entries left in `source` close up. Returns how many moved.
template <class T>
std::size_t append_within_budget(ReportList<T>& target, ReportList<T>& source, std::size_t budget_words) {
    std::size_t moved = 0;
    while (moved < source.size() && !target.is_full()) {
        const std::size_t cost = entry_words(source[moved]);
        if (budget_words < cost) break;
        budget_words -= cost;
        target.push(source[moved]);
        ++moved;
    }
    source.remove_front(moved);
    return moved;
}

// --- writers ---------------------------------------------------------------

// Writes the packet into `out[0, 4 x rtcp_length_words)` and returns that
// length. A buffer too small is a fault of the caller.
std::size_t write_to(const Rtcp& packet, std::span<std::uint8_t> out);

// --- text ------------------------------------------------------------------

// "ssrc {} fraction_lost {} packets_lost {} max_seq {} jitter {} last_sr_time {} last_sr_delay {}"
[[nodiscard]] std::string to_string(const ReceptionReport& report);
// A one-line description of the packet for logs.
[[nodiscard]] std::string to_string(const Rtcp& packet);

}  // namespace pelago::rtcp
