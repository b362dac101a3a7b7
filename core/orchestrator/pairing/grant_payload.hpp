#pragma once
// The message an owner signs for a guest grant or a party grant. Guest and
// party grants share one shape of twelve fields; only the domain tag and the
// eighth field tell them apart. Changing the order invalidates every grant
// signed before, on this PC and on the viewer's side.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/admission/viewer_keys/key/domain_tags.hpp"

namespace halvern::core::pairing {

using Id16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;

// The grant's fields as the admission read them from its ground.
struct GrantFields {
    std::string device_id;
    Bytes32 key_id{};  // the granted key's id, raw
    std::int64_t telegram_user_id = 0;
    std::optional<std::string> name;
    std::optional<std::string> username;
    Id16 grant_id{};
    std::optional<Id16> grant_token;
    std::uint64_t issued_at = 0;
    Bytes32 by{};  // the signing owner key's id, raw
};

// The twelve fields under `tag`, each as a 4-byte big-endian length and its
// bytes; `extra` fills the eighth (a guest grant's optional inv_id, a party
// grant's party_id). It cannot fail.
[[nodiscard]] std::vector<std::uint8_t> grant_payload(std::string_view tag, const GrantFields& grant,
                                                      const std::optional<Id16>& extra);

[[nodiscard]] inline std::vector<std::uint8_t> guest_grant_payload(const GrantFields& grant,
                                                                   const std::optional<Id16>& inv_id) {
    return grant_payload(viewer_keys::kGrantTag, grant, inv_id);
}
[[nodiscard]] inline std::vector<std::uint8_t> party_grant_payload(const GrantFields& grant, const Id16& party_id) {
    return grant_payload(viewer_keys::kPartyGrantTag, grant, party_id);
}

}  // namespace halvern::core::pairing
