#pragma once
// The admit grounds of an offer proof: a key the list does not admit by
// itself comes in on an endorsement, a guest grant (with its owner's
// invitation), a Telegram-attested recovery, a first use or a party grant.
// Each check reads the store and the ground only; the store is written when
// the candidate's change lands.

#include <cstdint>
#include <optional>
#include <string>

#include "core/admission/admission/admission.hpp"

namespace halvern::core::admission {

inline constexpr std::uint64_t kJournalHourMs = 3'600'000;
inline constexpr std::uint64_t kJournalDayMs = 86'400'000;
// The invitation's window around its grant: at most an hour after it, at
// most 25 hours before it.
inline constexpr std::int64_t kInviteAfterGrantMs = 3'600'000;
inline constexpr std::int64_t kInviteBeforeGrantMs = 90'000'000;
inline constexpr std::size_t kPartyNameChars = 128;
inline constexpr std::size_t kPartyUsernameChars = 64;

// A guest grant or a party grant as its ground reads it.
struct GrantStatement {
    std::optional<vk::Id16> inv_id;  // guest grants; a party grant's `party_id`
    std::string device_id;
    vk::KeyId key_id;
    std::int64_t telegram_user_id = 0;
    std::optional<std::string> name;
    std::optional<std::string> username;
    std::string role;
    vk::Id16 grant_id{};
    std::optional<vk::Id16> grant_token;
    std::uint64_t issued_at = 0;
    vk::KeyId by;
    vk::Signature sig{};
};

// The signed message of a grant: the tag, the PC, the key, the person, the
// role "guest", the invitation's id (or the party's), the grant's id, the
// grant token, the time and the signer.
[[nodiscard]] vk::Bytes grant_payload(std::string_view tag, const GrantStatement& grant,
                                      const std::optional<vk::Id16>& extra);

// An endorsement as its ground reads it.
struct Endorsement {
    vk::KeyId key_id;
    vk::KeyId by;
    vk::Id16 endorse_id{};
    std::uint64_t issued_at = 0;
    vk::Signature sig{};
};
[[nodiscard]] bool endorse_signature_ok(const Endorsement& endorsement, const vk::ViewerKey& by);
[[nodiscard]] bool grant_signature_ok(const GrantStatement& grant, const vk::ViewerKey& by);
[[nodiscard]] bool party_grant_signature_ok(const GrantStatement& grant, const vk::ViewerKey& leader);
[[nodiscard]] bool invite_signature_ok(const vk::Invitation& invitation, const vk::ViewerKey& by);

// The check `decide_first_offer` runs for each ground in the proof's order.
[[nodiscard]] GroundOutcome check_admit_ground(const vk::Ground& ground, GroundContext& ctx);

// A closed first use probed again by a person who has a first-use key:
// journaled at most once an hour a key and three times a day a person.
void note_first_use_probe(Admission& admission, std::int64_t telegram_user_id, const vk::KeyCard& card,
                          std::uint64_t now_ms, std::vector<AdmissionKeyEvent>& events);
// A party member's device turned away by a full list: told once an hour.
void note_party_past_limit(Admission& admission, std::int64_t telegram_user_id, const std::string& party_id,
                           std::uint64_t now_ms, std::vector<AdmissionKeyEvent>& events);

}  // namespace halvern::core::admission
