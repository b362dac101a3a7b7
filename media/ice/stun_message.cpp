/*
 * Turns one STUN datagram into a StunMessage and later verifies its MESSAGE-INTEGRITY on request.
 * The parser checks the header first, then walks the attributes once, filling the message's
 * private fields and stopping at the first error with its offset. Verification relies on the
 * attribute offset recorded during that walk and on the raw bytes the message still points to. The
 * long-term key helper yields a 16-byte key that the span overload of check_integrity can take in
 * place of a password.
 */
#include "media/ice/stun_message.hpp"

#include <fmt/format.h>

#include "media/common/bytes.hpp"
#include "media/ice/detail/stun_crypto.hpp"

namespace pelago::ice {
namespace {

// Comprehension-required attributes this parser understands (or knowingly
// passes over: the SHA-256 integrity and password algorithms of RFC 8489,
// which short-term ICE credentials never need).
bool known_required(std::uint16_t type) {
    // The parser asks this only for types without a case of their own, so a type listed here is
    // left out of unknown_required() even though its value is never read.
    switch (type) {
        case attr::MappedAddress:
        case attr::Username:
        case attr::MessageIntegrity:
        case attr::ErrorCode:
        case attr::UnknownAttributes:
        case attr::Realm:
        case attr::Nonce:
        case attr::MessageIntegritySha256:
        case attr::PasswordAlgorithm:
        case attr::Userhash:
        case attr::XorMappedAddress:
        case attr::Priority:
        case attr::UseCandidate:
            return true;
        default:
            return false;
    }
}

// MAPPED-ADDRESS and XOR-MAPPED-ADDRESS (RFC 8489 sections 14.1, 14.2):
//   0x00 | family (1 = IPv4, 2 = IPv6) | port (16) | address (32 or 128)
std::optional<SocketAddr> read_address(const std::uint8_t* v, std::size_t len, const std::uint8_t* xor_key) {
    // The family and port take the first four bytes, so this must come before either is read.
    if (len < 4) return std::nullopt;
    const std::uint8_t family = v[1];
    std::uint16_t port = be::load_u16(v + 2);
    // A null xor_key means the plain MAPPED-ADDRESS form. Otherwise the port is XORed with the
    // cookie's top half, 0x2112: port 5000 (0x1388) travels as 0x329A and comes back here.
    if (xor_key) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
    // Family and length must agree: 4 bytes of prefix plus 4 of address for IPv4, plus 16 for
    // IPv6. Any other pairing yields nullopt, which the parser reports as BadAttribute.
    if (family == 1 && len == 8) {
        std::uint8_t b[4];
        for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v[4 + i] ^ (xor_key ? xor_key[i] : 0));
        return SocketAddr{IpAddr::v4(b[0], b[1], b[2], b[3]), port};
    }
    if (family == 2 && len == 20) {
        std::array<std::uint8_t, 16> b{};
        for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(v[4 + i] ^ (xor_key ? xor_key[i] : 0));
        return SocketAddr{IpAddr::v6(b), port};
    }
    return std::nullopt;
}

}  // namespace

std::string_view describe(StunParseError e) {
    switch (e) {
        case StunParseError::TooShort: return "shorter than a STUN header";
        case StunParseError::NotStun: return "first two bits are not zero";
        case StunParseError::BadMagicCookie: return "bad magic cookie";
        case StunParseError::LengthMismatch: return "length field disagrees with the datagram";
        case StunParseError::TruncatedAttribute: return "attribute runs past the end";
        case StunParseError::BadAttribute: return "malformed attribute";
        case StunParseError::AttributeAfterFingerprint: return "attribute after FINGERPRINT";
        case StunParseError::BadFingerprint: return "FINGERPRINT mismatch";
    }
    // Reached only for a value outside the enum, since each enumerator returns above.
    return "unknown";
}

// For attribute errors the offset is that of the attribute's header, not of the bad byte in its
// value; for TooShort it is the datagram's size.
std::string StunError::text() const { return fmt::format("STUN parse error: {} at byte {}", describe(kind), offset); }

std::expected<StunMessage, StunError> parse_stun(std::span<const std::uint8_t> d) {
    auto fail = [](StunParseError kind, std::size_t offset) { return std::unexpected(StunError{kind, offset}); };
    // Comes first because the header reads below go up to byte 19 without further checks.
    if (d.size() < kStunHeaderSize) return fail(StunParseError::TooShort, d.size());
    // Cheap test that turns away other traffic sharing the port, such as RTP, whose version bits
    // set the top bit of the first byte.
    if ((d[0] & 0xc0) != 0) return fail(StunParseError::NotStun, 0);
    if (be::load_u32(d.data() + 4) != kMagicCookie) return fail(StunParseError::BadMagicCookie, 4);
    const std::size_t length = be::load_u16(d.data() + 2);
    // An exact match lets the attribute walk use d.size() as its end. The multiple of 4 holds
    // because attributes are padded, and it keeps every attribute header aligned to 4 from the
    // start.
    if (length + kStunHeaderSize != d.size() || length % 4 != 0) return fail(StunParseError::LengthMismatch, 2);

    StunMessage m;
    m.bytes_ = d;
    const std::uint16_t type = be::load_u16(d.data());
    // Method bits M11..M0 are interleaved with the class bits C1 (bit 8) and C0 (bit 4).
    m.method_ = static_cast<std::uint16_t>((type & 0x000f) | ((type & 0x00e0) >> 1) | ((type & 0x3e00) >> 2));
    // C0 lands in bit 0 and C1 in bit 1, which gives the enum's order. Type 0x0111 has both bits
    // set, so it reads as method 1, class 3 (Error); 0x0101 has only C1 and reads as class 2
    // (Success).
    m.class_ = static_cast<StunClass>(((type >> 4) & 1) | ((type >> 7) & 2));
    std::copy(d.begin() + 8, d.begin() + 20, m.transaction_id_.begin());

    // The key is the cookie in network order (21 12 A4 42) followed by the transaction id. IPv4
    // addresses use only the first four bytes, IPv6 addresses all 16.
    std::uint8_t xor_key[16];
    for (int i = 0; i < 4; ++i) xor_key[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
    std::copy(m.transaction_id_.begin(), m.transaction_id_.end(), xor_key + 4);

    std::size_t pos = kStunHeaderSize;
    bool after_integrity = false;
    while (pos < d.size()) {
        // Tested at the top of each round, so any attribute at all after FINGERPRINT fails, even
        // one that would otherwise be ignored.
        if (m.has_fingerprint_) return fail(StunParseError::AttributeAfterFingerprint, pos);
        if (d.size() - pos < 4) return fail(StunParseError::TruncatedAttribute, pos);
        const std::uint16_t at = be::load_u16(d.data() + pos);
        const std::size_t len = be::load_u16(d.data() + pos + 2);
        // The length field leaves out padding, but the next attribute starts after it: a 5-byte
        // value occupies 8 bytes, so the walk moves on by 12 with the attribute header.
        const std::size_t padded = (len + 3) & ~std::size_t{3};
        // The four header bytes were just found to be present, so the subtraction cannot wrap.
        // Past this check, v can be read for len bytes.
        if (d.size() - pos - 4 < padded) return fail(StunParseError::TruncatedAttribute, pos);
        const std::uint8_t* v = d.data() + pos + 4;

        if (at == attr::Fingerprint) {
            if (len != 4) return fail(StunParseError::BadAttribute, pos);
            // The CRC covers everything before this attribute, header included. The length field
            // in those bytes already counts FINGERPRINT, so it is hashed as received, unlike in
            // check_integrity.
            const std::uint32_t want = detail::crc32(d.first(pos)) ^ kFingerprintXor;
            if (be::load_u32(v) != want) return fail(StunParseError::BadFingerprint, pos);
            m.has_fingerprint_ = true;
        } else if (after_integrity) {
            // Everything between MESSAGE-INTEGRITY and FINGERPRINT is ignored
            // (RFC 8489 section 14.5).
        } else {
            switch (at) {
                case attr::MessageIntegrity:
                    if (len != 20) return fail(StunParseError::BadAttribute, pos);
                    // The length check above matters later: check_integrity reads 20 bytes from
                    // this offset without testing the bounds again.
                    m.integrity_offset_ = pos;
                    // From here only FINGERPRINT is examined, so a second MESSAGE-INTEGRITY cannot
                    // move the recorded offset, and attributes the HMAC does not cover never reach
                    // the message.
                    after_integrity = true;
                    break;
                case attr::Username:
                    if (len > 513) return fail(StunParseError::BadAttribute, pos);
                    // The view uses len, not padded, so padding bytes never become part of the
                    // name.
                    if (!m.username_) m.username_ = std::string_view(reinterpret_cast<const char*>(v), len);
                    break;
                case attr::Priority:
                    if (len != 4) return fail(StunParseError::BadAttribute, pos);
                    // A repeated attribute keeps the first value, but its length is still checked,
                    // so a malformed duplicate fails the whole message.
                    if (!m.priority_) m.priority_ = be::load_u32(v);
                    break;
                case attr::UseCandidate:
                    if (len != 0) return fail(StunParseError::BadAttribute, pos);
                    m.use_candidate_ = true;
                    break;
                case attr::IceControlling:
                    if (len != 8) return fail(StunParseError::BadAttribute, pos);
                    if (!m.ice_controlling_) m.ice_controlling_ = be::load_u64(v);
                    break;
                case attr::IceControlled:
                    if (len != 8) return fail(StunParseError::BadAttribute, pos);
                    if (!m.ice_controlled_) m.ice_controlled_ = be::load_u64(v);
                    break;
                case attr::XorMappedAddress:
                    // Unlike the fixed-size integers, a repeated address is skipped without being
                    // validated.
                    if (!m.xor_mapped_) {
                        m.xor_mapped_ = read_address(v, len, xor_key);
                        if (!m.xor_mapped_) return fail(StunParseError::BadAttribute, pos);
                    }
                    break;
                case attr::MappedAddress:
                    if (!m.mapped_) {
                        m.mapped_ = read_address(v, len, nullptr);
                        if (!m.mapped_) return fail(StunParseError::BadAttribute, pos);
                    }
                    break;
                case attr::ErrorCode:
                    if (len < 4 || len > 767) return fail(StunParseError::BadAttribute, pos);
                    if (!m.error_code_) {
                        // The hundreds digit sits in the low three bits of the third byte and the
                        // remainder in the fourth: 4 and 1 make 401. The upper bits of the third
                        // byte are masked off, not checked.
                        const unsigned cls = v[2] & 0x7;
                        const unsigned number = v[3];
                        if (cls < 3 || cls > 6 || number > 99) return fail(StunParseError::BadAttribute, pos);
                        m.error_code_ = StunErrorCode{static_cast<std::uint16_t>(cls * 100 + number),
                                                      std::string_view(reinterpret_cast<const char*>(v + 4), len - 4)};
                    }
                    break;
                case attr::Software:
                    if (!m.software_) m.software_ = std::string_view(reinterpret_cast<const char*>(v), len);
                    break;
                case attr::Realm:
                    if (!m.realm_) m.realm_ = std::string_view(reinterpret_cast<const char*>(v), len);
                    break;
                case attr::Nonce:
                    if (!m.nonce_) m.nonce_ = std::string_view(reinterpret_cast<const char*>(v), len);
                    break;
                default:
                    // Types from 0x8000 up may be ignored under the protocol, so they are not
                    // recorded. Repeats of an unknown type each take a slot, and once the array is
                    // full further ones are dropped without an error.
                    if (at < 0x8000 && !known_required(at) && m.unknown_count_ < StunMessage::kMaxUnknown) {
                        m.unknown_[m.unknown_count_++] = at;
                    }
                    break;
            }
        }
        pos += 4 + padded;
    }
    return m;
}

bool StunMessage::check_integrity(std::span<const std::uint8_t> key) const {
    // Zero can stand for "absent" because attributes start at byte 20.
    if (integrity_offset_ == 0) return false;
    // The length field must cover the message up to the end of
    // MESSAGE-INTEGRITY, whatever follows it.
    std::array<std::uint8_t, kStunHeaderSize> header;
    // Works on a copy of the header, as the borrowed datagram is const and must keep its received
    // length.
    std::copy(bytes_.begin(), bytes_.begin() + kStunHeaderSize, header.begin());
    // The attribute is 24 bytes: a 4-byte header and a 20-byte digest. With it at offset 40, the
    // length becomes 44 and the HMAC covers the patched header plus bytes 20 to 39.
    const std::size_t covered = integrity_offset_ + 24 - kStunHeaderSize;
    be::store_u16(header.data() + 2, static_cast<std::uint16_t>(covered));
    auto body = bytes_.subspan(kStunHeaderSize, integrity_offset_ - kStunHeaderSize);
    auto mac = detail::hmac_sha1(key, header, body);
    return detail::equal_constant_time(mac, bytes_.subspan(integrity_offset_ + 4, 20));
}

// Uses the password's bytes directly as the key, as short-term credentials do. For long-term ones,
// pass the result of long_term_key to the other overload.
bool StunMessage::check_integrity(std::string_view password) const {
    return check_integrity(detail::as_bytes(password));
}

std::string StunMessage::describe() const {
    // Indexed by the class value, so the order must follow StunClass. The parser builds the class
    // from two bits, which keeps the index within 0 to 3.
    static constexpr std::string_view kClass[] = {"Request", "Indication", "Success", "Error"};
    std::string tid;
    for (auto b : transaction_id_) tid += fmt::format("{:02x}", b);
    std::string out = fmt::format("StunMessage {{ method: {:#x}, class: {}, tid: {}", method_,
                                  kClass[static_cast<int>(class_)], tid);
    // The debug format quotes and escapes the name, so control characters sent by the peer do not
    // reach the log raw.
    if (username_) out += fmt::format(", username: {:?}", std::string(*username_));
    if (priority_) out += fmt::format(", priority: {}", *priority_);
    if (use_candidate_) out += ", use_candidate";
    if (ice_controlling_) out += fmt::format(", controlling: {}", *ice_controlling_);
    if (ice_controlled_) out += fmt::format(", controlled: {}", *ice_controlled_);
    if (xor_mapped_) out += fmt::format(", xor_mapped: {}", xor_mapped_->to_string());
    if (error_code_) out += fmt::format(", error: {}", error_code_->code);
    out += fmt::format(", integrity: {}, fingerprint: {} }}", has_integrity(), has_fingerprint_);
    return out;
}

std::array<std::uint8_t, 16> long_term_key(std::string_view username, std::string_view realm,
                                           std::string_view password) {
    std::string text;
    // The extra two bytes are for the colons, which are kept even when a part is empty: an empty
    // realm gives "user::password".
    text.reserve(username.size() + realm.size() + password.size() + 2);
    text.append(username).append(":").append(realm).append(":").append(password);
    return detail::md5(text);
}

}  // namespace pelago::ice
