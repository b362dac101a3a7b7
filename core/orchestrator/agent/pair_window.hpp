#pragma once
// What the pairing-request window reads before the owner presses
// «Разрешить»: the role a `pair_response` carries.

#include <optional>
#include <string_view>

#include "core/orchestrator/pairing/pairing_state.hpp"
#include "transport/signaling/messages/wire_enums.hpp"

namespace halvern::core::agent {

using transport::signaling::Role;

// The role sent with an allowing `pair_response`, by the role pressed (none:
// the press named none) and whether the window asked «Кто это?» (none: the
// request is no longer the kept one).
[[nodiscard]] Role pair_role_to_send(std::string_view request_id, std::optional<Role> pressed,
                                     std::optional<bool> asked);

struct Agent;

// What a press of «Разрешить» would do for the request, from the
// admission's book and the trusted-devices state.
[[nodiscard]] pairing::PairWindowReading read_pair_window(Agent& agent, std::string_view request_id,
                                                          bool non_owner_connected, std::optional<bool> has_owner,
                                                          bool was_removed);

// What the window shows of a pairing request's device key, with the
// reading of «Разрешить» taken beside it. `viewer_key` is the admission's
// outcome for the request's key card: "accepted", "invalid", "absent", …
[[nodiscard]] pairing::PairKeyLine pair_request_key_line(Agent& agent, std::string_view request_id,
                                                         std::string_view viewer_key, std::uint64_t sequence,
                                                         std::optional<bool> has_owner);

}  // namespace halvern::core::agent
