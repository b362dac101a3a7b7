#pragma once
// The binding list each connection begins with: taken once per connection,
// published for the window, handed to the trust rule, and compared by id
// with the list known before it, so that what changed while the agent was
// away is handled as the lost messages would have been.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/runtime/broadcast.hpp"
#include "core/orchestrator/agent/events.hpp"
#include "core/orchestrator/agent/neighbours.hpp"
#include "transport/signaling/messages/server_records.hpp"

namespace halvern::core::agent {

using transport::signaling::BindingInfo;

struct Agent;

// At most this many removals and new bindings of one comparison are
// journaled and announced; the rest are counted.
inline constexpr std::size_t kMaxEach = 64;

struct BindingBook {
    bool list_known = false;       // a binding list was heard in this run
    bool first_use_taken = false;  // the run's first-use snapshot went
    std::optional<TrustList> trust_list;  // guest flags by id
};

// The people of `before` not in `now` and of `now` not in `before`, each in
// list order and at its first listing.
struct BindingDiff {
    std::vector<BindingInfo> gone;
    std::vector<BindingInfo> added;
};
[[nodiscard]] BindingDiff compare_binding_lists(const std::vector<BindingInfo>& before,
                                                const std::vector<BindingInfo>& now);

// The refusal the window showed, taken off.
std::optional<Refusal> apply_agent_ready_bindings(Agent& agent, std::vector<BindingInfo> bindings,
                                                  const Outbox& outbox);

// At a connection's end: its binding list is forgotten, here and by the
// admission; the trust rule waits for the next agent_ready.
void forget_binding_list(Agent& agent);

// The new-guest toast's event, or none.
[[nodiscard]] std::optional<OrchestratorEvent> new_guest_toast(const base::rt::Broadcast<OrchestratorEvent>& events,
                                                               std::int64_t telegram_user_id,
                                                               std::optional<Role> role, bool repeat,
                                                               PersonName name);
void announce_new_guest(Agent& agent, std::int64_t telegram_user_id, std::optional<Role> role, bool repeat,
                        PersonName name);

}  // namespace halvern::core::agent
