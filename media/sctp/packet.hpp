#pragma once
// An SCTP packet (RFC 9260 section 3.1): the common header and its chunks.
//
//   |     Source Port Number        |     Destination Port Number   |
//   |                      Verification Tag                         |
//   |                           Checksum                            |
//   \                     Chunk #1 ... Chunk #n                     /
//
// The checksum is the CRC-32c of the whole packet with the checksum field
// zero, stored least significant byte first (the byte order every
// implementation uses; RFC 9260 appendix A).

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "media/sctp/chunk.hpp"
#include "media/sctp/codec_error.hpp"

namespace pelago::sctp {

inline constexpr std::size_t kCommonHeaderSize = 12;

struct CommonHeader {
    std::uint16_t source_port = 0;
    std::uint16_t destination_port = 0;
    std::uint32_t verification_tag = 0;
    friend bool operator==(const CommonHeader&, const CommonHeader&) = default;
};

// A decoded packet. It owns the bytes it was read from: the payloads of its
// DATA chunks point into them, so a packet moves but does not copy.
// The buffers of decoded packets that are gone, for the next ones: an
// endpoint's packets take them and give them back when destroyed, so that a
// packet received in steady state allocates nothing. At most `kMaxSpares`
// of each are kept.
struct PacketPool {
    static constexpr std::size_t kMaxSpares = 16;
    std::vector<std::vector<std::uint8_t>> storage;
    std::vector<std::vector<Chunk>> chunks;
};

class Packet {
public:
    Packet() = default;
    ~Packet();
    Packet(Packet&&) noexcept = default;
    Packet& operator=(Packet&&) noexcept = default;
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    CommonHeader header;
    std::vector<Chunk> chunks;

    // Reads a whole datagram, checksum first (`check_crc` false for tests
    // and for fuzzing past the checksum). The bytes are copied once.
    [[nodiscard]] static std::expected<Packet, CodecError> decode(std::span<const std::uint8_t> datagram,
                                                                  bool check_crc = true);
    // The same with buffers from `pool`, given back when the packet is
    // destroyed.
    [[nodiscard]] static std::expected<Packet, CodecError> decode(std::span<const std::uint8_t> datagram,
                                                                  const std::shared_ptr<PacketPool>& pool);

private:
    static std::expected<Packet, CodecError> decode_into(Packet p, std::span<const std::uint8_t> datagram,
                                                         bool check_crc);

    std::vector<std::uint8_t> storage_;
    std::shared_ptr<PacketPool> pool_;
};

// Builds one outgoing packet chunk by chunk, then seals it with the checksum.
class PacketBuilder {
public:
    PacketBuilder(const CommonHeader& header, std::size_t mtu);
    // Builds into `storage` (its bytes are dropped, its capacity kept), so
    // that a sender can reuse the buffers of packets already sent.
    PacketBuilder(const CommonHeader& header, std::size_t mtu, std::vector<std::uint8_t> storage);

    [[nodiscard]] std::size_t size() const { return out_.size(); }
    [[nodiscard]] std::size_t room() const { return out_.size() >= mtu_ ? 0 : mtu_ - out_.size(); }
    [[nodiscard]] bool empty() const { return out_.size() == kCommonHeaderSize; }
    void add(const Chunk& chunk);
    template <class C>
    void add_chunk(const C& c) {
        be::Appender w(out_);
        c.encode(w);
    }
    void add_raw(std::span<const std::uint8_t> encoded) { out_.insert(out_.end(), encoded.begin(), encoded.end()); }
    [[nodiscard]] std::vector<std::uint8_t> finish() &&;
    // The buffer back, unsealed, for a packet that is not sent.
    [[nodiscard]] std::vector<std::uint8_t> release() && { return std::move(out_); }

private:
    std::vector<std::uint8_t> out_;
    std::size_t mtu_;
};

// A whole packet from a header and chunks.
[[nodiscard]] std::vector<std::uint8_t> encode_packet(const CommonHeader& header, std::span<const Chunk> chunks);

// Writes the checksum into a packet whose checksum field may hold anything.
void seal_checksum(std::span<std::uint8_t> packet);

}  // namespace pelago::sctp
