/*
 * Writes and reads the small control chunks. Each encode opens a ChunkFrame with the type and
 * flags and then appends the value, if the chunk has one, to the same Appender. The two decoders
 * are called from decode_chunk with the header stripped, and use the chunk's offset in the packet
 * to place their errors.
 */
#include "media/sctp/chunk_control.hpp"

#include "media/sctp/chunk_init.hpp"
#include "media/sctp/detail/chunk_frame.hpp"
#include "media/sctp/tlv.hpp"

namespace pelago::sctp {

void HeartbeatChunk::encode(be::Appender& w) const {
    detail::ChunkFrame frame(w, is_ack ? kAckType : kRequestType, 0);
    encode_tlv(w, param::kHeartbeatInfo, info);
}

void AbortChunk::encode(be::Appender& w) const {
    detail::ChunkFrame frame(w, kType, tag_reflected ? 1 : 0);
    encode_causes(w, causes);
}

void ShutdownChunk::encode(be::Appender& w) const {
    detail::ChunkFrame frame(w, kType, 0);
    w.u32(cumulative_tsn_ack);
}

void ShutdownAckChunk::encode(be::Appender& w) const { detail::ChunkFrame frame(w, kType, 0); }

void ErrorChunk::encode(be::Appender& w) const {
    detail::ChunkFrame frame(w, kType, 0);
    encode_causes(w, causes);
}

void CookieEchoChunk::encode(be::Appender& w) const {
    detail::ChunkFrame frame(w, kType, 0);
    w.bytes(cookie);
}

void CookieAckChunk::encode(be::Appender& w) const { detail::ChunkFrame frame(w, kType, 0); }

void ShutdownCompleteChunk::encode(be::Appender& w) const {
    detail::ChunkFrame frame(w, kType, tag_reflected ? 1 : 0);
}

std::expected<HeartbeatChunk, CodecError> decode_heartbeat(bool is_ack, std::span<const std::uint8_t> value,
                                                           std::size_t offset) {
    auto tlvs = decode_tlvs(value, offset + 4);
    if (!tlvs) return std::unexpected(tlvs.error());
    // The info must be the first parameter; any after it are ignored. The emptiness check comes
    // first because the second test reads element 0.
    if (tlvs->empty() || (*tlvs)[0].type != param::kHeartbeatInfo) {
        return std::unexpected(CodecError{CodecErrorKind::MissingParameter, offset});
    }
    return HeartbeatChunk{is_ack, std::move((*tlvs)[0].value)};
}

std::expected<ShutdownChunk, CodecError> decode_shutdown(std::span<const std::uint8_t> value, std::size_t offset) {
    // Exactly one 32-bit TSN: a shorter value would make load_u32 read past its end, and a longer
    // one is malformed.
    if (value.size() != 4) return std::unexpected(CodecError{CodecErrorKind::BadChunkLength, offset});
    return ShutdownChunk{be::load_u32(value.data())};
}

}  // namespace pelago::sctp
