#pragma once
// A viewer device's public key as the PC takes it: the 91 bytes of a P-256
// SubjectPublicKeyInfo with an uncompressed point on the curve, and its key
// id, derived by hashing. The id forms that the trusted-key records use:
// 32-byte key ids (43 characters) and 16-byte ground ids (22 characters), both
// canonical unpadded base64url.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/text/key_id.hpp"

namespace halvern::core::viewer_keys {

using text::KeyId;

// The tag hashed before the SPKI into a key id, followed by one 0x00 byte.
// The viewer page derives ids with the same tag.
inline constexpr std::string_view kKeyIdTag = "halvern-viewer-keyid1";
static_assert(kKeyIdTag.size() == 21);

inline constexpr std::size_t kSpkiLength = 91;

struct ViewerKey {
    KeyId key_id;
    std::array<std::uint8_t, kSpkiLength> spki{};

    friend bool operator==(const ViewerKey&, const ViewerKey&) = default;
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
