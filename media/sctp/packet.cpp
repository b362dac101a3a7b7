/*
 * Reads a datagram into a header and chunks, and builds outgoing packets the other way. Both
 * decode overloads end in decode_into, which copies the bytes, checks the checksum and then walks
 * the chunks; a pooled packet borrows its two buffers first and its destructor hands them back. A
 * builder writes the header with an empty checksum field, appends chunks, and seals the checksum
 * last, since it covers all the bytes.
 */
#include "media/sctp/packet.hpp"

#include "media/sctp/crc32c.hpp"

namespace pelago::sctp {

namespace {

template <class T>
std::vector<T> take_spare(std::vector<std::vector<T>>& spares) {
    if (spares.empty()) return {};
    std::vector<T> v = std::move(spares.back());
    spares.pop_back();
    return v;
}

// Clearing keeps the capacity, which is what makes a spare worth keeping. Buffers without
// capacity, or beyond the limit, are not stored.
template <class T>
void give_spare(std::vector<std::vector<T>>& spares, std::vector<T>&& v) {
    if (v.capacity() == 0 || spares.size() >= PacketPool::kMaxSpares) return;
    v.clear();
    spares.push_back(std::move(v));
}

}  // namespace

Packet::~Packet() {
    // Null for a packet decoded without a pool and for one that was moved from, so buffers go back
    // once, from the packet that ends up owning them.
    if (!pool_) return;
    give_spare(pool_->storage, std::move(storage_));
    give_spare(pool_->chunks, std::move(chunks));
}

std::expected<Packet, CodecError> Packet::decode(std::span<const std::uint8_t> datagram, bool check_crc) {
    return decode_into(Packet{}, datagram, check_crc);
}

std::expected<Packet, CodecError> Packet::decode(std::span<const std::uint8_t> datagram,
                                                 const std::shared_ptr<PacketPool>& pool) {
    Packet p;
    p.pool_ = pool;
    // From here a failed decode returns the buffers too: the packet is destroyed on the error path
    // with its pool set.
    p.storage_ = take_spare(pool->storage);
    p.chunks = take_spare(pool->chunks);
    return decode_into(std::move(p), datagram, true);
}

std::expected<Packet, CodecError> Packet::decode_into(Packet p, std::span<const std::uint8_t> datagram,
                                                      bool check_crc) {
    if (datagram.size() < kCommonHeaderSize) return std::unexpected(CodecError{CodecErrorKind::PacketTooShort, 0});
    p.storage_.assign(datagram.begin(), datagram.end());
    auto* b = p.storage_.data();
    // Least significant byte first, unlike the header fields: bytes 01 02 03 04 read as
    // 0x04030201. It is saved before the field is zeroed for the computation.
    std::uint32_t wire = std::uint32_t{b[8]} | (std::uint32_t{b[9]} << 8) | (std::uint32_t{b[10]} << 16) |
                         (std::uint32_t{b[11]} << 24);
    if (check_crc) {
        b[8] = b[9] = b[10] = b[11] = 0;
        if (crc32c(p.storage_) != wire) return std::unexpected(CodecError{CodecErrorKind::BadChecksum, 8});
    }
    p.header.source_port = be::load_u16(b);
    p.header.destination_port = be::load_u16(b + 2);
    p.header.verification_tag = be::load_u32(b + 4);

    std::size_t pos = kCommonHeaderSize;
    const std::size_t end = p.storage_.size();
    while (pos < end) {
        if (end - pos < 4) return std::unexpected(CodecError{CodecErrorKind::ChunkTooShort, pos});
        std::uint8_t type = b[pos];
        std::uint8_t flags = b[pos + 1];
        std::uint16_t length = be::load_u16(b + pos + 2);
        // The length counts the 4-byte chunk header but not the padding. A smaller value would
        // make the payload length below wrap around.
        if (length < 4 || length > end - pos) return std::unexpected(CodecError{CodecErrorKind::BadChunkLength, pos});
        auto chunk = decode_chunk(type, flags, std::span<const std::uint8_t>(b + pos + 4, length - 4), pos);
        if (!chunk) return std::unexpected(chunk.error());
        p.chunks.push_back(std::move(*chunk));
        // If the last chunk comes without its padding, this steps past the end and the loop stops.
        pos += be::padded4(length);
    }
    // Moving the vector keeps its heap block, so payloads that point into it stay valid.
    return p;
}

PacketBuilder::PacketBuilder(const CommonHeader& header, std::size_t mtu)
    : PacketBuilder(header, mtu, std::vector<std::uint8_t>{}) {}

PacketBuilder::PacketBuilder(const CommonHeader& header, std::size_t mtu, std::vector<std::uint8_t> storage)
    : out_(std::move(storage)), mtu_(mtu) {
    out_.clear();
    out_.reserve(mtu);
    be::Appender w(out_);
    w.u16(header.source_port);
    w.u16(header.destination_port);
    w.u32(header.verification_tag);
    w.u32(0);
}

// The size limit is not enforced here; a caller that cares compares with room() first.
void PacketBuilder::add(const Chunk& chunk) {
    be::Appender w(out_);
    encode_chunk(w, chunk);
}

std::vector<std::uint8_t> PacketBuilder::finish() && {
    seal_checksum(out_);
    return std::move(out_);
}

// The packet must hold at least the 12-byte common header. The field is zeroed first because the
// receiver computes over zeros as well.
void seal_checksum(std::span<std::uint8_t> packet) {
    packet[8] = packet[9] = packet[10] = packet[11] = 0;
    std::uint32_t crc = crc32c(packet);
    packet[8] = static_cast<std::uint8_t>(crc);
    packet[9] = static_cast<std::uint8_t>(crc >> 8);
    packet[10] = static_cast<std::uint8_t>(crc >> 16);
    packet[11] = static_cast<std::uint8_t>(crc >> 24);
}

std::vector<std::uint8_t> encode_packet(const CommonHeader& header, std::span<const Chunk> chunks) {
    PacketBuilder b(header, 0);
    for (const auto& c : chunks) b.add(c);
    return std::move(b).finish();
}

}  // namespace pelago::sctp
