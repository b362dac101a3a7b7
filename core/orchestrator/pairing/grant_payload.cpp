#include "core/orchestrator/pairing/grant_payload.hpp"

#include "core/admission/admission/grounds.hpp"

namespace halvern::core::pairing {

std::vector<std::uint8_t> grant_payload(std::string_view tag, const GrantFields& grant,
                                        const std::optional<Id16>& extra) {
    // One writer of the message for the signer and the checker alike.
    admission::GrantStatement g;
    g.device_id = grant.device_id;
    g.key_id.bytes = grant.key_id;
    g.telegram_user_id = grant.telegram_user_id;
    g.name = grant.name;
    g.username = grant.username;
    g.grant_id = grant.grant_id;
    g.grant_token = grant.grant_token;
    g.issued_at = grant.issued_at;
    g.by.bytes = grant.by;
    return admission::grant_payload(tag, g, extra);
}

}  // namespace halvern::core::pairing
