#include "media/sctp/chunk_init.hpp"

#include <algorithm>

#include "media/sctp/detail/chunk_frame.hpp"

namespace pelago::sctp {

bool InitChunk::supports(std::uint8_t chunk_type) const {
    return std::find(extensions.begin(), extensions.end(), chunk_type) != extensions.end();
}

void InitChunk::encode(be::Appender& w) const {
    detail::ChunkFrame frame(w, is_ack ? kInitAckType : kInitType, 0);
    w.u32(initiate_tag);
    w.u32(a_rwnd);
    w.u16(outbound_streams);
    w.u16(inbound_streams);
    w.u32(initial_tsn);
    if (state_cookie) encode_tlv(w, param::kStateCookie, *state_cookie);
    for (const auto& u : unrecognized) encode_tlv(w, param::kUnrecognized, u.value);
    if (cookie_preservative_ms) {
        std::uint8_t v[4];
        be::store_u32(v, *cookie_preservative_ms);
        encode_tlv(w, param::kCookiePreservative, v);
    }
    if (!extensions.empty()) encode_tlv(w, param::kSupportedExtensions, extensions);
    if (forward_tsn_supported) encode_tlv(w, param::kForwardTsnSupported, {});
}

std::expected<InitChunk, CodecError> decode_init(bool is_ack, std::span<const std::uint8_t> value,
                                                 std::size_t offset) {
    be::Reader r(value);
    InitChunk c;
    c.is_ack = is_ack;
    c.initiate_tag = r.u32();
    c.a_rwnd = r.u32();
    c.outbound_streams = r.u16();
    c.inbound_streams = r.u16();
    c.initial_tsn = r.u32();
    if (!r.ok()) return std::unexpected(CodecError{CodecErrorKind::ChunkTooShort, offset});
    auto params = decode_tlvs(r.rest(), offset + 4 + 16);
    if (!params) return std::unexpected(params.error());
    for (auto& p : *params) {
        switch (p.type) {
            case param::kStateCookie: c.state_cookie = std::move(p.value); break;
            case param::kUnrecognized: c.unrecognized.push_back(std::move(p)); break;
            case param::kCookiePreservative:
                if (p.value.size() != 4) return std::unexpected(CodecError{CodecErrorKind::BadParameter, offset});
                c.cookie_preservative_ms = be::load_u32(p.value.data());
                break;
            case param::kSupportedExtensions: c.extensions = std::move(p.value); break;
            case param::kForwardTsnSupported: c.forward_tsn_supported = true; break;
            case param::kIpv4Address:
            case param::kIpv6Address:
            case param::kHostName:
            case param::kSupportedAddressTypes:
            case param::kZeroChecksum:
                break;
            default:
                if (p.type & 0x4000) c.to_report.push_back(p);
                if ((p.type & 0x8000) == 0) goto done;  // "stop processing this chunk"
                break;
        }
    }
done:
    if (is_ack && !c.state_cookie) {
        return std::unexpected(CodecError{CodecErrorKind::MissingParameter, offset});
    }
    return c;
}

}  // namespace pelago::sctp
