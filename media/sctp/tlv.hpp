#pragma once
// Type-length-value items, the shape shared by the variable parameters of
// INIT, INIT ACK, HEARTBEAT and RE-CONFIG and by error causes (RFC 9260
// section 3.2.1):
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |          Type                 |          Length               |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   \                       Value (padded to 4)                     /
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// The length counts the 4-byte header and the value, not the padding.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "media/common/bytes.hpp"
#include "media/sctp/codec_error.hpp"

namespace pelago::sctp {

struct Tlv {
    std::uint16_t type = 0;
    std::vector<std::uint8_t> value;

    friend bool operator==(const Tlv&, const Tlv&) = default;
};

// Splits `bytes` into items. The last item may stand without its padding
// ("the sender MUST NOT pad the last", and some senders leave it off).
// `base` is the offset of `bytes` in the packet, for error reports.
[[nodiscard]] std::expected<std::vector<Tlv>, CodecError> decode_tlvs(std::span<const std::uint8_t> bytes,
                                                                      std::size_t base);

void encode_tlv(be::Appender& w, std::uint16_t type, std::span<const std::uint8_t> value);
inline void encode_tlv(be::Appender& w, const Tlv& tlv) { encode_tlv(w, tlv.type, tlv.value); }

}  // namespace pelago::sctp
