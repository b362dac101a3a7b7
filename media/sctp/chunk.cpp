/*
 * Turns chunks between their wire form and the Chunk variant. decode_chunk picks a decoder by the
 * type byte and gets the value with its header already stripped; the small chunks are built in
 * place. encode_chunk and chunk_name go the other way by visiting the variant, so each alternative
 * brings its own encode. A type without a case becomes an UnknownChunk, which keeps enough to be
 * written out again as it came.
 */
#include "media/sctp/chunk.hpp"

#include <algorithm>

#include "media/sctp/detail/chunk_frame.hpp"

namespace pelago::sctp {

std::vector<std::uint8_t> UnknownChunk::raw() const {
    std::vector<std::uint8_t> out(4 + value.size());
    out[0] = type;
    out[1] = flags;
    // The length field counts the 4 header bytes and the value but no padding: a 5-byte value
    // gives 9. It has 16 bits, so the value may hold at most 65531 bytes.
    be::store_u16(out.data() + 2, static_cast<std::uint16_t>(out.size()));
    std::copy(value.begin(), value.end(), out.begin() + 4);
    return out;
}

void UnknownChunk::encode(be::Appender& w) const {
    detail::ChunkFrame frame(w, type, flags);
    w.bytes(value);
}

std::expected<Chunk, CodecError> decode_chunk(std::uint8_t type, std::uint8_t flags,
                                              std::span<const std::uint8_t> value, std::size_t offset) {
    // Moves a decoder's result into the variant, or passes its error on with the offset the
    // decoder gave.
    auto wrap = [](auto&& r) -> std::expected<Chunk, CodecError> {
        if (!r) return std::unexpected(r.error());
        return Chunk{std::move(*r)};
    };
    // For chunks that consist of a header alone: a single byte of value makes the length wrong.
    auto empty = [&](auto chunk) -> std::expected<Chunk, CodecError> {
        if (!value.empty()) return std::unexpected(CodecError{CodecErrorKind::BadChunkLength, offset});
        return Chunk{chunk};
    };
    switch (type) {
        case DataChunk::kType: return wrap(decode_data(flags, value, offset));
        case InitChunk::kInitType: return wrap(decode_init(false, value, offset));
        case InitChunk::kInitAckType: return wrap(decode_init(true, value, offset));
        case SackChunk::kType: return wrap(decode_sack(value, offset));
        case HeartbeatChunk::kRequestType: return wrap(decode_heartbeat(false, value, offset));
        case HeartbeatChunk::kAckType: return wrap(decode_heartbeat(true, value, offset));
        case AbortChunk::kType: {
            // The causes start after the 4-byte chunk header, so a chunk at offset 12 reports
            // errors in them counted from 16.
            auto causes = decode_causes(value, offset + 4);
            if (!causes) return std::unexpected(causes.error());
            // Only bit 0 is read as T; other flag bits are ignored, so flags of 3 give true just
            // as 1 does.
            return Chunk{AbortChunk{(flags & 1) != 0, std::move(*causes)}};
        }
        case ShutdownChunk::kType: return wrap(decode_shutdown(value, offset));
        case ShutdownAckChunk::kType: return empty(ShutdownAckChunk{});
        case ErrorChunk::kType: {
            auto causes = decode_causes(value, offset + 4);
            if (!causes) return std::unexpected(causes.error());
            return Chunk{ErrorChunk{std::move(*causes)}};
        }
        case CookieEchoChunk::kType:
            // The bytes are copied, since value is only a view and the chunk may outlive the
            // packet.
            return Chunk{CookieEchoChunk{{value.begin(), value.end()}}};
        case CookieAckChunk::kType: return empty(CookieAckChunk{});
        case ShutdownCompleteChunk::kType:
            if (!value.empty()) return std::unexpected(CodecError{CodecErrorKind::BadChunkLength, offset});
            return Chunk{ShutdownCompleteChunk{(flags & 1) != 0}};
        case ForwardTsnChunk::kType: return wrap(decode_forward_tsn(value, offset));
        case ReconfigChunk::kType: return wrap(decode_reconfig(value, offset));
        // Not an error here: the type is kept so that the receiver can act on its two high bits.
        default: return Chunk{UnknownChunk{type, flags, {value.begin(), value.end()}}};
    }
}

void encode_chunk(be::Appender& w, const Chunk& chunk) {
    std::visit([&](const auto& c) { c.encode(w); }, chunk);
}

std::string chunk_name(const Chunk& chunk) {
    // There is no catch-all overload, so a new alternative in Chunk does not compile until it gets
    // a name here.
    struct Namer {
        std::string operator()(const DataChunk&) const { return "DATA"; }
        std::string operator()(const InitChunk& c) const { return c.is_ack ? "INIT ACK" : "INIT"; }
        std::string operator()(const SackChunk&) const { return "SACK"; }
        std::string operator()(const HeartbeatChunk& c) const { return c.is_ack ? "HEARTBEAT ACK" : "HEARTBEAT"; }
        std::string operator()(const AbortChunk&) const { return "ABORT"; }
        std::string operator()(const ShutdownChunk&) const { return "SHUTDOWN"; }
        std::string operator()(const ShutdownAckChunk&) const { return "SHUTDOWN ACK"; }
        std::string operator()(const ErrorChunk&) const { return "ERROR"; }
        std::string operator()(const CookieEchoChunk&) const { return "COOKIE ECHO"; }
        std::string operator()(const CookieAckChunk&) const { return "COOKIE ACK"; }
        std::string operator()(const ShutdownCompleteChunk&) const { return "SHUTDOWN COMPLETE"; }
        std::string operator()(const ForwardTsnChunk&) const { return "FORWARD TSN"; }
        std::string operator()(const ReconfigChunk&) const { return "RE-CONFIG"; }
        std::string operator()(const UnknownChunk& c) const { return "chunk type " + std::to_string(c.type); }
    };
    return std::visit(Namer{}, chunk);
}

}  // namespace pelago::sctp
