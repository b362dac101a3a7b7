#pragma once
// The RTP fixed header (RFC 3550 section 5.1) as the stack reads and writes
// it, with the RFC 8285 extension block behind the CSRCs:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |V=2|P|X|  CC   |M|     PT      |       sequence number         |
//  |                           timestamp                           |
//  |           synchronization source (SSRC) identifier            |
//  |            contributing source (CSRC) identifiers             |
//  |      profile (0xBEDE/0x100x) |        length in words         |
//  |                      extension elements                       |

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "media/common/ids.hpp"
#include "media/rtp/extension.hpp"

namespace pelago {

struct RtpHeader {
    std::uint8_t version = 2;
    bool has_padding = false;
    bool has_extension = false;
    std::uint8_t csrc_count = 0;
    bool marker = false;
    Pt payload_type = 0;
    std::uint16_t sequence_number = 0;
    std::uint32_t timestamp = 0;
    Ssrc ssrc = 0;
    std::array<std::uint32_t, 15> csrc{};
    ExtensionValues ext_vals;
    // Bytes from the start of the packet to the first payload byte.
    std::size_t header_len = 0;
};

// Reads the header of a datagram classed as RTP. A malformed header logs at
// trace level and gives nothing; the caller drops the datagram.
[[nodiscard]] std::optional<RtpHeader> parse_rtp_header(std::span<const std::uint8_t> packet,
                                                        const ExtensionMap& map);

// Writes the fixed header, the CSRCs and (when `has_extension` is set, as the
// send path always sets it) the extension block into `out` and gives the
// header length. The buffer must have room for it. Extension instants become
// wall-clock time on the session's `time_base`.
std::size_t write_rtp_header(const RtpHeader& header, std::span<std::uint8_t> out, const ExtensionMap& map,
                             const BeginningOfTime& time_base);

// The payload length once the padding of an unprotected payload is taken
// off, or nothing when the padding claims more than the payload holds.
[[nodiscard]] std::optional<std::size_t> unpadded_payload_len(const RtpHeader& header,
                                                              std::span<const std::uint8_t> payload);

// Writes the padding of a padding-only packet at `position`: the wanted
// padding (1 to 255) rounded up to a multiple of 16 and capped at 240, zero
// bytes whose last holds the count; sets the padding flag in byte 0. Gives
// the count.
std::uint8_t pad_packet(std::span<std::uint8_t> buffer, std::size_t position, std::size_t wanted);

}  // namespace pelago
