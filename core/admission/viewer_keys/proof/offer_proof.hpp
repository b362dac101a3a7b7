#pragma once
// Readers of the proofs viewers send with their first offer: the proof
// itself, key cards, invitations, and the bounds of the other signed objects
// that arrive inside server messages. Values come in their object-model form
// (each key once, its last value). Every reader gives its structure or a
// short ASCII code naming the first member or limit that failed.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"
#include "core/admission/viewer_keys/nonce/nonce_book.hpp"
#include "core/admission/viewer_keys/viewer_key.hpp"

namespace halvern::core::viewer_keys {

using ProofCode = std::string_view;
using Signature = std::array<std::uint8_t, 64>;
using Id16 = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kMaxProofSize = 16'384;
inline constexpr std::uint32_t kMaxProofDepth = 8;
inline constexpr std::size_t kMaxGrounds = 4;
inline constexpr std::size_t kMaxInitData = 4'096;
inline constexpr std::size_t kMaxSignedObjectSize = 2'048;

namespace ground {
struct Endorse {
    base::json::Value endorse;  // null when absent
};
struct Grant {
    base::json::Value grant;  // null when absent
    std::optional<base::json::Value> invite;
};
struct Party {
    base::json::Value grant;  // null when absent
};
struct FirstUse {
    base::json::Value ground;
};
struct Recover {
    base::json::Value ground;
};
}  // namespace ground

struct Ground {
    std::variant<ground::Endorse, ground::Grant, ground::Party, ground::FirstUse, ground::Recover> kind;
};

struct OfferProof {
    KeyId key_id;
    Nonce nonce_pc{};
    Signature sig{};
    std::optional<base::json::Value> key_reg;
    std::vector<Ground> admit;
};

struct KeyCard {
    ViewerKey key;
    std::optional<ViewerKey> rpk;
    std::string kind;
    std::string platform;
};

struct Invitation {
    std::string device_id;
    Id16 inv_id{};
    std::uint64_t issued_at = 0;
    KeyId by;
    Signature sig{};
};

[[nodiscard]] std::expected<OfferProof, ProofCode> parse_offer_proof(const base::json::Value& value);
[[nodiscard]] std::expected<KeyCard, ProofCode> verify_key_card(const base::json::Value& value);
[[nodiscard]] std::expected<Invitation, ProofCode> parse_invitation(const base::json::Value& value);
// The members of an object within 8 levels and 2,048 bytes whose `v` is 1.
[[nodiscard]] std::expected<const base::json::Object*, ProofCode> check_json_object_limits(
    const base::json::Value& value);

// What a key card's signature covers.
[[nodiscard]] Bytes key_reg_message(const ViewerKey& key, std::string_view kind, std::string_view platform,
                                    const std::optional<ViewerKey>& rpk);

// The length of the value's compact JSON text, counted without writing it;
// saturating.
[[nodiscard]] std::size_t json_size(const base::json::Value& value);
// Whether that length is at most `cap`; the count stops once it passes.
[[nodiscard]] bool capped_json_size(const base::json::Value& value, std::size_t cap);

// Member readers: a member of the wrong JSON type reads as missing.
[[nodiscard]] const base::json::Value* member(const base::json::Value& object, std::string_view name);
[[nodiscard]] std::optional<KeyId> read_id32_member(const base::json::Value& object, std::string_view name);
[[nodiscard]] std::optional<Id16> read_id16_member(const base::json::Value& object, std::string_view name);
[[nodiscard]] std::optional<Signature> read_sig_member(const base::json::Value& object, std::string_view name);

}  // namespace halvern::core::viewer_keys
