#pragma once
// The fixed ASCII texts that open every signed statement of the proof
// protocol, and the one hashed into a key id. The viewer page builds the same
// byte strings, so these are wire values: `domain_tags.json` beside this file
// holds the same table for the page and the test fixtures.

#include <array>
#include <string_view>

namespace halvern::core::viewer_keys {

// Hashed before an SPKI (followed by one 0x00 byte) into the key id.
inline constexpr std::string_view kKeyIdTag = "halvern-viewer-keyid1";
inline constexpr std::string_view kOfferTag = "halvern-offer-v1";
inline constexpr std::string_view kKeyRegTag = "halvern-key-reg-v1";
inline constexpr std::string_view kEndorseTag = "halvern-endorse-v1";
inline constexpr std::string_view kInvitationTag = "halvern-invite-v1";
inline constexpr std::string_view kGrantTag = "halvern-grant-v1";
inline constexpr std::string_view kRecoveryTag = "halvern-recover-v1";
inline constexpr std::string_view kPartyJoinTag = "halvern-party-join-v1";
inline constexpr std::string_view kFirstUseTag = "halvern-first-use-v1";
inline constexpr std::string_view kPartyGrantTag = "halvern-party-grant-v1";
// Hashed, with the PC's identity, into a grant token when the random source
// fails.
inline constexpr std::string_view kGrantTokenFallbackTag = "halvern-grant-token-fallback";

static_assert(kKeyIdTag.size() == 21);
static_assert(kOfferTag.size() == 16);
static_assert(kEndorseTag.size() == 18);
static_assert(kInvitationTag.size() == 17);
static_assert(kGrantTag.size() == 16);
static_assert(kFirstUseTag.size() == 20);
static_assert(kPartyJoinTag.size() == 21);
static_assert(kPartyGrantTag.size() == 22);
static_assert(kGrantTokenFallbackTag.size() == 28);

struct DomainTag {
    std::string_view name;  // the member name in domain_tags.json
    std::string_view text;
};

inline constexpr std::array<DomainTag, 11> kDomainTags = {{
    {"key_id", kKeyIdTag},
    {"offer", kOfferTag},
    {"key_reg", kKeyRegTag},
    {"endorse", kEndorseTag},
    {"invitation", kInvitationTag},
    {"grant", kGrantTag},
    {"recovery", kRecoveryTag},
    {"party_join", kPartyJoinTag},
    {"first_use", kFirstUseTag},
    {"party_grant", kPartyGrantTag},
    {"grant_token_fallback", kGrantTokenFallbackTag},
}};

}  // namespace halvern::core::viewer_keys
