#pragma once
// STUN messages (RFC 8489, and the RFC 5389 forms browsers send).
//
//     0                   1                   2                   3
//     0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//    +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//    |0 0|     STUN Message Type     |         Message Length        |
//    +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//    |                         Magic Cookie                          |
//    +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//    |                     Transaction ID (96 bits)                  |
//    +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// `parse_stun` reads one datagram into a `StunMessage` that borrows its
// bytes: it never reads past the datagram, refuses a length field that
// disagrees with it, checks FINGERPRINT when present, and runs in one pass
// over the attributes. MESSAGE-INTEGRITY needs the key, so it is checked
// apart with `check_integrity` once the caller knows which password applies.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "media/ice/addr.hpp"

namespace pelago::ice {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kStunHeaderSize = 20;
inline constexpr std::uint32_t kFingerprintXor = 0x5354554E;

using TransactionId = std::array<std::uint8_t, 12>;

enum class StunClass : std::uint8_t { Request, Indication, Success, Error };

inline constexpr std::uint16_t kMethodBinding = 0x001;

namespace attr {
inline constexpr std::uint16_t MappedAddress = 0x0001;
inline constexpr std::uint16_t Username = 0x0006;
inline constexpr std::uint16_t MessageIntegrity = 0x0008;
inline constexpr std::uint16_t ErrorCode = 0x0009;
inline constexpr std::uint16_t UnknownAttributes = 0x000A;
inline constexpr std::uint16_t Realm = 0x0014;
inline constexpr std::uint16_t Nonce = 0x0015;
inline constexpr std::uint16_t MessageIntegritySha256 = 0x001C;
inline constexpr std::uint16_t PasswordAlgorithm = 0x001D;
inline constexpr std::uint16_t Userhash = 0x001E;
inline constexpr std::uint16_t XorMappedAddress = 0x0020;
inline constexpr std::uint16_t Priority = 0x0024;
inline constexpr std::uint16_t UseCandidate = 0x0025;
inline constexpr std::uint16_t PasswordAlgorithms = 0x8002;
inline constexpr std::uint16_t AlternateDomain = 0x8003;
inline constexpr std::uint16_t Software = 0x8022;
inline constexpr std::uint16_t AlternateServer = 0x8023;
inline constexpr std::uint16_t Fingerprint = 0x8028;
inline constexpr std::uint16_t IceControlled = 0x8029;
inline constexpr std::uint16_t IceControlling = 0x802A;
}  // namespace attr

// Why a datagram is not a STUN message the agent can read.
enum class StunParseError : std::uint8_t {
    TooShort,                   // under the 20-byte header
    NotStun,                    // the two top bits are not zero
    BadMagicCookie,             // not 0x2112A442 (RFC 3489 messages included)
    LengthMismatch,             // length field is not the datagram's size - 20, or not a multiple of 4
    TruncatedAttribute,         // an attribute runs past the end
    BadAttribute,               // a known attribute with an impossible size or value
    AttributeAfterFingerprint,  // FINGERPRINT must be the last attribute
    BadFingerprint,             // CRC-32 does not match
};

[[nodiscard]] std::string_view describe(StunParseError e);

// The STUN parser's error: "STUN parse error: {}" with what went wrong and
// the byte offset where it was found.
struct StunError {
    StunParseError kind;
    std::size_t offset = 0;

    [[nodiscard]] std::string text() const;
    friend bool operator==(const StunError&, const StunError&) = default;
};

struct StunErrorCode {
    std::uint16_t code = 0;  // 300 to 699
    std::string_view reason;
};

// A parsed message. It borrows the datagram: keep the bytes alive as long as
// the message.
class StunMessage {
public:
    [[nodiscard]] std::uint16_t method() const { return method_; }
    [[nodiscard]] StunClass cls() const { return class_; }
    [[nodiscard]] const TransactionId& transaction_id() const { return transaction_id_; }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return bytes_; }
    [[nodiscard]] bool is_binding_request() const { return method_ == kMethodBinding && class_ == StunClass::Request; }

    // First occurrence of each attribute; later ones are ignored.
    [[nodiscard]] std::optional<std::string_view> username() const { return username_; }
    [[nodiscard]] std::optional<std::uint32_t> priority() const { return priority_; }
    [[nodiscard]] bool use_candidate() const { return use_candidate_; }
    [[nodiscard]] std::optional<std::uint64_t> ice_controlling() const { return ice_controlling_; }
    [[nodiscard]] std::optional<std::uint64_t> ice_controlled() const { return ice_controlled_; }
    [[nodiscard]] std::optional<SocketAddr> xor_mapped_address() const { return xor_mapped_; }
    [[nodiscard]] std::optional<SocketAddr> mapped_address() const { return mapped_; }
    [[nodiscard]] std::optional<StunErrorCode> error_code() const { return error_code_; }
    [[nodiscard]] std::optional<std::string_view> software() const { return software_; }
    [[nodiscard]] std::optional<std::string_view> realm() const { return realm_; }
    [[nodiscard]] std::optional<std::string_view> nonce() const { return nonce_; }
    [[nodiscard]] bool has_integrity() const { return integrity_offset_ != 0; }
    [[nodiscard]] bool has_fingerprint() const { return has_fingerprint_; }

    // Comprehension-required attributes (0x0000 to 0x7FFF) this parser does
    // not know, before MESSAGE-INTEGRITY; the first few are kept.
    static constexpr std::size_t kMaxUnknown = 8;
    [[nodiscard]] std::span<const std::uint16_t> unknown_required() const { return {unknown_.data(), unknown_count_}; }

    // HMAC-SHA1 over the message up to MESSAGE-INTEGRITY with the length
    // field adjusted to end there, compared in constant time. False when the
    // message carries no MESSAGE-INTEGRITY.
    [[nodiscard]] bool check_integrity(std::span<const std::uint8_t> key) const;
    [[nodiscard]] bool check_integrity(std::string_view password) const;

    // Text form for logs: class, method, transaction id and the attributes
    // the agent reads.
    [[nodiscard]] std::string describe() const;

private:
    friend std::expected<StunMessage, StunError> parse_stun(std::span<const std::uint8_t> datagram);

    std::span<const std::uint8_t> bytes_;
    std::uint16_t method_ = 0;
    StunClass class_ = StunClass::Request;
    TransactionId transaction_id_{};
    std::optional<std::string_view> username_;
    std::optional<std::uint32_t> priority_;
    bool use_candidate_ = false;
    std::optional<std::uint64_t> ice_controlling_;
    std::optional<std::uint64_t> ice_controlled_;
    std::optional<SocketAddr> xor_mapped_;
    std::optional<SocketAddr> mapped_;
    std::optional<StunErrorCode> error_code_;
    std::optional<std::string_view> software_;
    std::optional<std::string_view> realm_;
    std::optional<std::string_view> nonce_;
    std::size_t integrity_offset_ = 0;  // offset of the MESSAGE-INTEGRITY attribute header
    bool has_fingerprint_ = false;
    std::array<std::uint16_t, kMaxUnknown> unknown_{};
    std::size_t unknown_count_ = 0;
};

// Reads one datagram. Dropping the datagram is the caller's answer to an
// error; nothing else follows from it.
[[nodiscard]] std::expected<StunMessage, StunError> parse_stun(std::span<const std::uint8_t> datagram);

// The long-term credential key (RFC 5389 section 15.4): MD5 of
// "username:realm:password" (the password already SASLprep'd).
[[nodiscard]] std::array<std::uint8_t, 16> long_term_key(std::string_view username, std::string_view realm,
                                                          std::string_view password);

}  // namespace pelago::ice
