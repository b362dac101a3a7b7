#include "core/orchestrator/pairing/grant_payload.hpp"

#include "core/admission/viewer_keys/key/signed.hpp"

namespace halvern::core::pairing {

std::vector<std::uint8_t> grant_payload(std::string_view tag, const GrantFields& grant,
                                        const std::optional<Id16>& extra) {
    using viewer_keys::ByteView;
    using viewer_keys::Piece;
    const std::string user = std::to_string(grant.telegram_user_id);
    const auto issued = viewer_keys::be64(grant.issued_at);
    const std::string_view name = grant.name ? std::string_view(*grant.name) : std::string_view();
    const std::string_view username = grant.username ? std::string_view(*grant.username) : std::string_view();
    const Piece pieces[] = {
        tag,
        grant.device_id,
        grant.key_id,
        user,
        name,
        username,
        "guest",
        extra ? Piece(*extra) : Piece(ByteView()),
        grant.grant_id,
        grant.grant_token ? Piece(*grant.grant_token) : Piece(ByteView()),
        issued,
        grant.by,
    };
    return viewer_keys::signed_message(std::span<const Piece>(pieces));
}

}  // namespace halvern::core::pairing
