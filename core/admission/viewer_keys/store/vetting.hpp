#pragma once
// Add vetting: whether a new viewer key may join the list on the ground it
// offers, and the whole new list when it may. Reads the store only; the
// admission runs it with the time 0 to learn a verdict before anything is
// written.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/admission/viewer_keys/key/signed.hpp"
#include "core/admission/viewer_keys/store/store.hpp"

namespace halvern::core::viewer_keys {

using GrantToken = std::array<std::uint8_t, 16>;

namespace add_ground {
struct Pair {
    Person person;
    Role role = Role::Guest;
    bool unconfirmed = false;
    // The press came at the PC while someone not an owner had a session, so
    // the server held it for the owner (pc_allow): the role is the server's
    // word, not the press's.
    bool pc_allow = false;
};
struct Endorse {
    KeyId by;
    GroundId endorse_id;
    std::int64_t issued_at = 0;
};
struct InvitationSeen {
    GroundId inv_id;
    KeyId signed_by;
};
struct Grant {
    KeyId by;
    GroundId grant_id;
    std::optional<GroundId> inv_id;
    std::optional<InvitationSeen> invitation;
    Person person;
    std::optional<GrantToken> grant_token;
};
struct FirstUse {
    std::int64_t telegram_user_id = 0;
};
struct Party {
    GroundId party_id;
    KeyId by;
    GroundId grant_id;
    Person person;
    std::optional<GrantToken> grant_token;
};
}  // namespace add_ground

using AddGround = std::variant<add_ground::Pair, add_ground::Endorse, add_ground::Grant, add_ground::FirstUse,
                               add_ground::Party>;

struct NewKey {
    ViewerKey key;
    std::string kind;
    std::string platform;
    std::optional<ViewerKey> rpk;
};

// What an add decided; handed back, as the add's context, with its job's
// outcome.
struct AddContext {
    KeyId kid;
    std::int64_t user_id = 0;
    std::optional<std::string> lifted;  // the lifted tombstone's origin name
    Role role = Role::Guest;
    bool unconfirmed = false;
    bool rpk_dropped = false;
    bool known_person = false;
};

struct AddPlan : AddContext {
    KeyList list;
    std::string what;
};

[[nodiscard]] std::expected<AddPlan, StoreRefusal> check_add(const ViewerKeyStore& store, const NewKey& key,
                                                             const AddGround& ground, std::int64_t now_ms);

struct DelegationSigner {
    const Delegation* delegation;
    const ListedKey* signer;
};
// The party's first delegation with its signing key, when that key (through
// its replacements) is listed and not denied.
[[nodiscard]] std::optional<DelegationSigner> check_delegation_signer(const ViewerKeyStore& store,
                                                                      const GroundId& party_id);
// Room for one more key of the person with `spends` ground ids.
[[nodiscard]] std::expected<void, StoreRefusal> check_room(const KeyList& list, std::int64_t telegram_user_id,
                                                           std::size_t spends, bool at_pc);
[[nodiscard]] const ListedKey* find_working_key(const ViewerKeyStore& store, const std::vector<ListedKey>& keys,
                                                const KeyId& key);
void drop_tombstones_of(KeyList& list, const KeyId& key);

}  // namespace halvern::core::viewer_keys

namespace halvern::core::viewer_keys {

// A recovery as the admission verified its ground (the Telegram attestation
// included): the new key takes the place of the person's keys that carry the
// same recovery key.
struct RecoveryRequest {
    NewKey key;  // its rpk is ignored: `recovery_key` is the card's
    ViewerKey recovery_key;
    std::string attested_key_id;
    Person attested;
    std::string device_id;
    std::string session_id;
    std::array<std::uint8_t, 64> rsig{};
    std::array<std::uint8_t, 16> nonce{};
};

struct RecoverContext {
    KeyId kid;
    std::vector<KeyId> replaced;
    std::int64_t user_id = 0;
    Role role = Role::Guest;
    bool unconfirmed = false;
};

struct RecoveryPlan : RecoverContext {
    KeyList list;
    std::string what;
};

// What the recovery key signs.
[[nodiscard]] Bytes recovery_message(const RecoveryRequest& request);
[[nodiscard]] std::expected<RecoveryPlan, StoreRefusal> check_recovery(const ViewerKeyStore& store,
                                                                       const RecoveryRequest& request,
                                                                       std::int64_t now_ms);

}  // namespace halvern::core::viewer_keys
