#pragma once
// FORWARD TSN (RFC 3758 section 3.2):
//
//   |   Type = 192  |  Flags = 0x00 |        Length = Variable      |
//   |                      New Cumulative TSN                       |
//   |         Stream-1              |       Stream Sequence-1       |
//   ...
//
// The receiver moves its cumulative TSN to New Cumulative TSN as if every
// TSN up to it had arrived, and skips each listed ordered stream past the
// given sequence number.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "media/common/bytes.hpp"
#include "media/sctp/codec_error.hpp"

namespace pelago::sctp {

struct ForwardTsnChunk {
    static constexpr std::uint8_t kType = 192;

    struct Skipped {
        std::uint16_t stream_id = 0;
        std::uint16_t ssn = 0;
        friend bool operator==(const Skipped&, const Skipped&) = default;
    };

    std::uint32_t new_cumulative_tsn = 0;
    std::vector<Skipped> skipped;

    void encode(be::Appender& w) const;
    friend bool operator==(const ForwardTsnChunk&, const ForwardTsnChunk&) = default;
};

[[nodiscard]] std::expected<ForwardTsnChunk, CodecError> decode_forward_tsn(std::span<const std::uint8_t> value,
                                                                            std::size_t offset);

}  // namespace pelago::sctp
