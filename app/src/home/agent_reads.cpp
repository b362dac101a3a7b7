#include "app/src/home/agent_reads.hpp"

#include <algorithm>

#include "core/agent/status.hpp"

namespace halvern::app::home {

AgentBindings bindings_of(const core::agent::AgentStatus& status) {
    AgentBindings out;
    out.heard = status.connected;
    for (const auto& p : status.bound) {
        transport::signaling::BindingInfo b;
        b.telegram_user_id = p.telegram_user_id;
        b.first_name = p.first_name;
        b.username = p.username;
        b.role = p.role;
        out.list.push_back(std::move(b));
    }
    return out;
}

AgentBindings agent_bindings(core::agent::AgentControl& control) {
    std::lock_guard lock(control.status->mutex);
    return bindings_of(control.status->status);
}

std::optional<PendingPairRecord> pending_pair_of(const core::agent::AgentStatus&) { return std::nullopt; }

void owner_request_tick(core::agent::AgentControl& control, std::int64_t now_ms) {
    core::agent::owner_request_tick(*control.status, static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0)));
}

}  // namespace halvern::app::home
