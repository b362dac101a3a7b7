#pragma once
// What the pairing-request window reads before the owner presses
// «Разрешить»: the role a `pair_response` carries.

#include <optional>
#include <string_view>

#include "transport/signaling/messages/wire_enums.hpp"

namespace halvern::core::agent {

using transport::signaling::Role;

// The role sent with an allowing `pair_response`, by the role pressed (none:
// the press named none) and whether the window asked «Кто это?» (none: the
// request is no longer the kept one).
[[nodiscard]] Role pair_role_to_send(std::string_view request_id, std::optional<Role> pressed,
                                     std::optional<bool> asked);

}  // namespace halvern::core::agent
