/*
 * Turns a run of bytes into type and value items and back, copying each value out, and stops at
 * the first bad length with its offset in the packet.
 */
#include "media/sctp/tlv.hpp"

namespace pelago::sctp {

std::expected<std::vector<Tlv>, CodecError> decode_tlvs(std::span<const std::uint8_t> bytes, std::size_t base) {
    std::vector<Tlv> out;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (bytes.size() - pos < 4) return std::unexpected(CodecError{CodecErrorKind::BadParameterLength, base + pos});
        std::uint16_t type = be::load_u16(bytes.data() + pos);
        std::uint16_t length = be::load_u16(bytes.data() + pos + 2);
        // A length under 4 could not even cover the header, and 0 would keep `pos` from advancing.
        if (length < 4 || length > bytes.size() - pos) {
            return std::unexpected(CodecError{CodecErrorKind::BadParameterLength, base + pos});
        }
        out.push_back(Tlv{type, {bytes.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(pos + length)}});
        // May step past the end when the last item lacks padding: 5 bytes move `pos` to 8, which
        // ends the loop.
        pos += be::padded4(length);
    }
    return out;
}

void encode_tlv(be::Appender& w, std::uint16_t type, std::span<const std::uint8_t> value) {
    w.u16(type);
    w.u16(static_cast<std::uint16_t>(4 + value.size()));
    w.bytes(value);
    w.pad4();
}

}  // namespace pelago::sctp
