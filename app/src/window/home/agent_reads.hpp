#pragma once
// What the window reads of the orchestrator's shared state beyond what its
// status record carries today: the server's list of bindings with the flag
// that it was heard in this run (the status has the people without their
// parties and sources, and the link's state; the list counts as heard while
// the link is up), the pending pairing request's record (the agent's prompt
// with the request it keeps), and the owner-request tick (the
// orchestrator's, under the status lock).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/orchestrator/agent/agent.hpp"
#include "transport/signaling/messages/server_records.hpp"

namespace halvern::app::home {

struct AgentBindings {
    std::vector<transport::signaling::BindingInfo> list;
    bool heard = false;
};

// Under the status lock held by the caller.
[[nodiscard]] AgentBindings bindings_of(const core::agent::AgentStatus& status);
// Takes the status lock.
[[nodiscard]] AgentBindings agent_bindings(core::agent::AgentControl& control);

// The requesting device's record, when the agent has one for the request.
struct PendingDevice {
    std::optional<std::string> kind;
    std::optional<std::string> platform;
    std::string key_state;
    std::optional<std::uint64_t> removed_here_at;
    std::string allow_gives;
    bool owner_here = false;
    std::uint64_t shown = 0;
    std::optional<std::string> role;
    bool needs_owner_step = false;
    std::string device_line;
};

// The pairing request that waits, as the main view shows it.
struct PendingPairRecord {
    std::string request_id;
    std::int64_t telegram_user_id = 0;
    std::optional<std::string> first_name;
    std::optional<std::string> username;
    std::int64_t expires_at = 0;
    bool asks_role = false;
    std::string link = "live";  // "live", "lost", "rechecking"
    bool via_pc_allow = false;
    std::optional<PendingDevice> device;
};
[[nodiscard]] std::optional<PendingPairRecord> pending_pair_of(const core::agent::AgentStatus& status);

void owner_request_tick(core::agent::AgentControl& control, std::int64_t now_ms);

}  // namespace halvern::app::home
