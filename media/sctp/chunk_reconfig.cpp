#include "media/sctp/chunk_reconfig.hpp"

#include "media/sctp/detail/chunk_frame.hpp"
#include "media/sctp/tlv.hpp"

namespace pelago::sctp {
namespace {

struct ParamEncoder {
    be::Appender& w;

    void operator()(const OutgoingResetRequest& p) const {
        std::vector<std::uint8_t> v;
        be::Appender b(v);
        b.u32(p.request_seq);
        b.u32(p.response_seq);
        b.u32(p.last_assigned_tsn);
        for (auto s : p.streams) b.u16(s);
        encode_tlv(w, OutgoingResetRequest::kType, v);
    }
    void operator()(const IncomingResetRequest& p) const {
        std::vector<std::uint8_t> v;
        be::Appender b(v);
        b.u32(p.request_seq);
        for (auto s : p.streams) b.u16(s);
        encode_tlv(w, IncomingResetRequest::kType, v);
    }
    void operator()(const SsnTsnResetRequest& p) const {
        std::uint8_t v[4];
        be::store_u32(v, p.request_seq);
        encode_tlv(w, SsnTsnResetRequest::kType, v);
    }
    void operator()(const ReconfigResponse& p) const {
        std::vector<std::uint8_t> v;
        be::Appender b(v);
        b.u32(p.response_seq);
        b.u32(p.result);
        if (p.sender_next_tsn && p.receiver_next_tsn) {
            b.u32(*p.sender_next_tsn);
            b.u32(*p.receiver_next_tsn);
        }
        encode_tlv(w, ReconfigResponse::kType, v);
    }
    void operator()(const AddStreamsRequest& p) const {
        std::vector<std::uint8_t> v;
        be::Appender b(v);
        b.u32(p.request_seq);
        b.u16(p.new_streams);
        b.u16(0);
        encode_tlv(w, p.incoming ? AddStreamsRequest::kIncomingType : AddStreamsRequest::kOutgoingType, v);
    }
};

std::vector<std::uint16_t> read_streams(be::Reader& r) {
    std::vector<std::uint16_t> out;
    out.reserve(r.remaining() / 2);
    while (r.remaining() >= 2) out.push_back(r.u16());
    return out;
}

}  // namespace

void ReconfigChunk::encode(be::Appender& w) const {
    detail::ChunkFrame frame(w, kType, 0);
    for (const auto& p : parameters) std::visit(ParamEncoder{w}, p);
}

std::expected<ReconfigChunk, CodecError> decode_reconfig(std::span<const std::uint8_t> value, std::size_t offset) {
    auto tlvs = decode_tlvs(value, offset + 4);
    if (!tlvs) return std::unexpected(tlvs.error());
    if (tlvs->empty() || tlvs->size() > 2) return std::unexpected(CodecError{CodecErrorKind::BadChunkLength, offset});
    ReconfigChunk c;
    for (const auto& t : *tlvs) {
        be::Reader r(t.value);
        auto bad = std::unexpected(CodecError{CodecErrorKind::BadParameter, offset});
        switch (t.type) {
            case OutgoingResetRequest::kType: {
                OutgoingResetRequest p;
                p.request_seq = r.u32();
                p.response_seq = r.u32();
                p.last_assigned_tsn = r.u32();
                if (!r.ok() || r.remaining() % 2 != 0) return bad;
                p.streams = read_streams(r);
                c.parameters.emplace_back(std::move(p));
                break;
            }
            case IncomingResetRequest::kType: {
                IncomingResetRequest p;
                p.request_seq = r.u32();
                if (!r.ok() || r.remaining() % 2 != 0) return bad;
                p.streams = read_streams(r);
                c.parameters.emplace_back(std::move(p));
                break;
            }
            case SsnTsnResetRequest::kType: {
                SsnTsnResetRequest p{r.u32()};
                if (!r.ok() || r.remaining() != 0) return bad;
                c.parameters.emplace_back(p);
                break;
            }
            case ReconfigResponse::kType: {
                ReconfigResponse p;
                p.response_seq = r.u32();
                p.result = r.u32();
                if (!r.ok()) return bad;
                if (r.remaining() == 8) {
                    p.sender_next_tsn = r.u32();
                    p.receiver_next_tsn = r.u32();
                } else if (r.remaining() != 0) {
                    return bad;
                }
                c.parameters.emplace_back(p);
                break;
            }
            case AddStreamsRequest::kOutgoingType:
            case AddStreamsRequest::kIncomingType: {
                AddStreamsRequest p;
                p.incoming = t.type == AddStreamsRequest::kIncomingType;
                p.request_seq = r.u32();
                p.new_streams = r.u16();
                r.u16();
                if (!r.ok() || r.remaining() != 0) return bad;
                c.parameters.emplace_back(p);
                break;
            }
            default:
                return bad;
        }
    }
    return c;
}

}  // namespace pelago::sctp
