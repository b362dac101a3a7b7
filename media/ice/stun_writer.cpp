/*
 * Builds a STUN message in one growing buffer, header first, and keeps the header's length field
 * in step as attributes are appended. MESSAGE-INTEGRITY and FINGERPRINT both hash that field, so
 * each sets it to include itself before computing its digest. Call integrity after the attributes
 * it should cover, and the fingerprint last. Either finishing call moves the buffer out, after
 * which the writer holds no message to extend.
 */
#include "media/ice/stun_writer.hpp"

#include "media/common/bytes.hpp"
#include "media/ice/detail/stun_crypto.hpp"

namespace pelago::ice {

StunWriter::StunWriter(std::uint16_t method, StunClass cls, const TransactionId& tid) : tid_(tid) {
    out_.reserve(128);
    const unsigned c = static_cast<unsigned>(cls);
    // The inverse of the split in parse_stun: method bits move up to leave bits 4 and 8 for the
    // class. Method 1 with class Error (3) gives 0x0111.
    const std::uint16_t type = static_cast<std::uint16_t>((method & 0x000f) | ((method & 0x0070) << 1) |
                                                          ((method & 0x0f80) << 2) | ((c & 1) << 4) | ((c & 2) << 7));
    be::Appender w(out_);
    w.u16(type);
    // A length of zero is already right for a message without attributes.
    w.u16(0);
    w.u32(kMagicCookie);
    w.bytes(tid);
}

void StunWriter::set_length(std::size_t body) {
    be::store_u16(out_.data() + 2, static_cast<std::uint16_t>(body));
}

StunWriter& StunWriter::attribute(std::uint16_t type, std::span<const std::uint8_t> value) {
    be::Appender w(out_);
    w.u16(type);
    // Records the unpadded size, while the header length set below counts the padding: a 5-byte
    // value writes 5 here and adds 12 to the message.
    w.u16(static_cast<std::uint16_t>(value.size()));
    w.bytes(value);
    w.pad4();
    set_length(out_.size() - kStunHeaderSize);
    return *this;
}

StunWriter& StunWriter::username(std::string_view name) {
    attribute(attr::Username, detail::as_bytes(name));
    return *this;
}

StunWriter& StunWriter::priority(std::uint32_t value) {
    std::uint8_t b[4];
    be::store_u32(b, value);
    attribute(attr::Priority, b);
    return *this;
}

StunWriter& StunWriter::use_candidate() {
    // The attribute has no value; its presence is the whole signal.
    attribute(attr::UseCandidate, {});
    return *this;
}

StunWriter& StunWriter::ice_controlling(std::uint64_t v) {
    std::uint8_t b[8];
    be::store_u64(b, v);
    attribute(attr::IceControlling, b);
    return *this;
}

StunWriter& StunWriter::ice_controlled(std::uint64_t v) {
    std::uint8_t b[8];
    be::store_u64(b, v);
    attribute(attr::IceControlled, b);
    return *this;
}

StunWriter& StunWriter::xor_mapped_address(const SocketAddr& addr) {
    std::uint8_t key[16];
    be::store_u32(key, kMagicCookie);
    // IPv6 addresses need the transaction id as the rest of the key, which is why the constructor
    // keeps it.
    std::copy(tid_.begin(), tid_.end(), key + 4);
    std::uint8_t b[20] = {0, static_cast<std::uint8_t>(addr.ip.is_v4() ? 1 : 2)};
    const std::uint16_t port = addr.port ^ static_cast<std::uint16_t>(kMagicCookie >> 16);
    be::store_u16(b + 2, port);
    for (std::size_t i = 0; i < addr.ip.size(); ++i) b[4 + i] = addr.ip.data()[i] ^ key[i];
    // Sends 8 bytes for IPv4 and 20 for IPv6, the only sizes read_address accepts.
    attribute(attr::XorMappedAddress, std::span<const std::uint8_t>(b, 4 + addr.ip.size()));
    return *this;
}

StunWriter& StunWriter::error_code(std::uint16_t code, std::string_view reason) {
    // Two reserved bytes, then the hundreds and the remainder: 487 becomes 4 and 87. parse_stun
    // accepts only 300 to 699.
    std::vector<std::uint8_t> v = {0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
    v.insert(v.end(), reason.begin(), reason.end());
    attribute(attr::ErrorCode, v);
    return *this;
}

StunWriter& StunWriter::unknown_attributes(std::span<const std::uint16_t> types) {
    std::vector<std::uint8_t> v;
    be::Appender w(v);
    for (auto t : types) w.u16(t);
    attribute(attr::UnknownAttributes, v);
    return *this;
}

StunWriter& StunWriter::software(std::string_view text) {
    attribute(attr::Software, detail::as_bytes(text));
    return *this;
}

StunWriter& StunWriter::integrity(std::span<const std::uint8_t> key) {
    // The length field counts MESSAGE-INTEGRITY itself while it is computed.
    set_length(out_.size() - kStunHeaderSize + 24);
    // Hashes the buffer before the attribute is appended, with the length already counting it.
    // With 40 bytes written, the length reads 44, the same value check_integrity restores.
    auto mac = detail::hmac_sha1(key, out_, {});
    be::Appender w(out_);
    w.u16(attr::MessageIntegrity);
    w.u16(20);
    w.bytes(mac);
    return *this;
}

StunWriter& StunWriter::integrity(std::string_view password) { return integrity(detail::as_bytes(password)); }

std::vector<std::uint8_t> StunWriter::finish_with_fingerprint() {
    // The 8 bytes are the attribute's header and its CRC. The length must be set first, because
    // the CRC covers it and the parser hashes it as received.
    set_length(out_.size() - kStunHeaderSize + 8);
    const std::uint32_t crc = detail::crc32(out_) ^ kFingerprintXor;
    be::Appender w(out_);
    w.u16(attr::Fingerprint);
    w.u16(4);
    w.u32(crc);
    // The explicit move is needed because a member, unlike a local, would be copied on return.
    return std::move(out_);
}

// The length needs no update here, since each append has left it correct.
std::vector<std::uint8_t> StunWriter::finish() { return std::move(out_); }

}  // namespace pelago::ice
