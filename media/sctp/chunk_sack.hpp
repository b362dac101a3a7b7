#pragma once
// SACK (RFC 9260 section 3.3.4):
//
//   | Type = 3      |Chunk  Flags   |      Chunk Length             |
//   |                      Cumulative TSN Ack                       |
//   |          Advertised Receiver Window Credit (a_rwnd)           |
//   | Number of Gap Ack Blocks = N  |  Number of Duplicate TSNs = M |
//   |    Gap Ack Block #1 Start     |   Gap Ack Block #1 End        |
//   ...
//   |                       Duplicate TSN 1                         |
//   ...
//
// Gap blocks are offsets from the cumulative TSN ack ("TSN = cumulative +
// start" up to "cumulative + end").

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "media/common/bytes.hpp"
#include "media/sctp/codec_error.hpp"

namespace pelago::sctp {

struct GapBlock {
    std::uint16_t start = 0;
    std::uint16_t end = 0;
    friend bool operator==(const GapBlock&, const GapBlock&) = default;
};

struct SackChunk {
    static constexpr std::uint8_t kType = 3;

    std::uint32_t cumulative_tsn_ack = 0;
    std::uint32_t a_rwnd = 0;
    std::vector<GapBlock> gap_blocks;
    std::vector<std::uint32_t> duplicate_tsns;

    void encode(be::Appender& w) const;
    friend bool operator==(const SackChunk&, const SackChunk&) = default;
};

[[nodiscard]] std::expected<SackChunk, CodecError> decode_sack(std::span<const std::uint8_t> value,
                                                               std::size_t offset);

}  // namespace pelago::sctp
