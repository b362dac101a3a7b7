#pragma once
// Signed statements of the proof protocol: the byte layout every viewer
// signature covers, and the check of a P-256 signature given as r then s.
//
// A signed message is a list of pieces, a domain tag first; each piece is
// written as its length in 4 bytes big-endian followed by its bytes, nothing
// between or after them.

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/admission/viewer_keys/viewer_key.hpp"

namespace halvern::core::viewer_keys {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::string_view kKeyTarget = "halvern_core::viewer_keys::key";

// A piece of a statement: a byte view, or a text's bytes.
struct Piece {
    ByteView bytes;
    Piece(ByteView b) : bytes(b) {}  // NOLINT
    template <std::size_t N>
    Piece(const std::array<std::uint8_t, N>& b) : bytes(b) {}  // NOLINT
    Piece(const Bytes& b) : bytes(b) {}                         // NOLINT
    Piece(std::string_view s)                                   // NOLINT
        : bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()) {}
    Piece(const std::string& s) : Piece(std::string_view(s)) {}  // NOLINT
    Piece(const char* s) : Piece(std::string_view(s)) {}         // NOLINT
};

enum class SignatureCheck { WrongLength, DoesNotVerify, Verified };

// SHA-256 over the pieces joined with nothing between them.
[[nodiscard]] std::array<std::uint8_t, 32> sha256_of_pieces(std::initializer_list<Piece> pieces);

[[nodiscard]] Bytes signed_message(std::initializer_list<Piece> pieces);
[[nodiscard]] Bytes signed_message(std::span<const Piece> pieces);

// An integer piece: 8 bytes big-endian.
[[nodiscard]] std::array<std::uint8_t, 8> be64(std::uint64_t v);

// ECDSA P-256 over SHA-256 of `message`, the signature being r then s (32
// bytes each). Logs the outcome at debug level with the key's short id.
// Both forms of s (s and n - s) verify: browsers' WebCrypto signs with
// either, and a proof is bound to its nonce, so the other form of a seen
// signature replays nothing.
[[nodiscard]] SignatureCheck verify_signature(const ViewerKey& key, ByteView message, ByteView signature);

// `key_id_of_spki` with its outcome logged.
[[nodiscard]] std::expected<ViewerKey, SpkiRefusal> parse_viewer_key(ByteView spki);

// The canonical 22-character text of a 16-byte id.
[[nodiscard]] std::string id16_text(std::span<const std::uint8_t, 16> bytes);

// A key id in a log field: its first 8 characters (all of a shorter one).
[[nodiscard]] std::string short_kid(std::string_view key_id);

}  // namespace halvern::core::viewer_keys
