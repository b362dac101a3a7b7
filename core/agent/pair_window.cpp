#include "core/agent/pair_window.hpp"

#include <algorithm>
#include <fmt/core.h>

#include "base/log/log.hpp"
#include "core/agent/agent.hpp"
#include "core/agent/loop_turn.hpp"

namespace halvern::core::agent {

Role pair_role_to_send(std::string_view request_id, std::optional<Role> pressed, std::optional<bool> asked) {
    Role role = Role::Guest;
    std::string_view text;
    if (!asked) {
        role = pressed.value_or(Role::Guest);
        text = "the prompt is no longer pending here; sent as it stands";
    } else if (!pressed) {
        text = *asked ? "«Кто это?» was asked and not answered here (a front end that does not ask): a guest"
                      : "not asked (the PC has an owner, or the server knows no roles): a guest";
    } else if (*asked) {
        role = *pressed;
        text = "the answer to «Кто это?»";
    } else if (*pressed == Role::Guest) {
        text = "not asked; a guest, as chosen";
    } else {
        role = Role::Owner;
        text = "owner chosen though the prompt did not ask: the server makes the person a guest on a PC with an owner";
    }
    const std::string_view name = role == Role::Owner ? "owner" : "guest";
    HLOG_DEBUG("halvern_core::agent", fmt::format("pairing approval: role {} — {}", name, text),
               {"request_id", request_id}, {"role", name}, {"asked", !asked ? "-" : (*asked ? "true" : "false")});
    return role;
}

bool non_owner_connected(Agent& agent) {
    std::lock_guard lock(agent.status->mutex);
    const AgentStatus& status = agent.status->status;
    for (const auto& row : status.live_sessions) {
        auto bound = std::find_if(status.bound.begin(), status.bound.end(),
                                  [&](const BoundPerson& b) { return b.telegram_user_id == row.telegram_user_id; });
        if (bound == status.bound.end() || bound->role != Role::Owner) return true;
    }
    return false;
}

void set_pair_window_reading(Agent& agent) { (void)agent; }

}  // namespace halvern::core::agent
