#pragma once
// A viewer device's public key as the PC takes it: the 91 bytes of a P-256
// SubjectPublicKeyInfo with an uncompressed point on the curve, and its key
// id, derived by hashing. The id forms that the trusted-key records use:
// 32-byte key ids (43 characters) and 16-byte ground ids (22 characters), both
// canonical unpadded base64url.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/admission/viewer_keys/key/domain_tags.hpp"
#include "core/state/text/key_id.hpp"

namespace halvern::core::viewer_keys {

using text::KeyId;

inline constexpr std::size_t kSpkiLength = 91;

// The public key prepared once for ECDSA P-256 verification; immutable and
// shared by every copy of a key (defined where the crypto library is used).
struct KeyVerifier;

struct ViewerKey {
    KeyId key_id;
    std::shared_ptr<const KeyVerifier> verifier;
    std::array<std::uint8_t, kSpkiLength> spki{};

    // The same key when the SPKI bytes are the same (the ids then are too).
    friend bool operator==(const ViewerKey& a, const ViewerKey& b) {
        return a.spki == b.spki && a.key_id == b.key_id;
    }
};

struct SpkiRefusal {
    std::string text;
};

// Checks the bytes (length, the DER header of an id-ecPublicKey/prime256v1
// key, the uncompressed form, the point on the curve) and derives the id.
[[nodiscard]] std::expected<ViewerKey, SpkiRefusal> key_id_of_spki(std::span<const std::uint8_t> bytes);

// A canonical 32-byte id text: the text and its bytes, or nothing.
[[nodiscard]] std::optional<KeyId> parse_key_b64(std::string_view text);
// A canonical 16-byte id text: an owned copy, or nothing.
[[nodiscard]] std::optional<std::string> is_canonical_id(std::string_view text);

// A person's name cleaned for keeping: control and invisible format
// characters dealt with, trimmed, cut to 64 characters, trimmed again;
// nothing when nothing remains.
[[nodiscard]] std::optional<std::string> name_text(std::string_view text);

}  // namespace halvern::core::viewer_keys
