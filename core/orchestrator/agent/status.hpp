#pragma once
// The status the orchestrator shares with the window, the tray and the
// pairing prompt behind one mutex, and the live-key register the window
// reads for `live` and `live_generation`. Locks are held only for a short
// copy or change, never across a wait, a hand-off or a log line.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "core/orchestrator/agent/events.hpp"
#include "core/orchestrator/owner_request/owner_request_state.hpp"
#include "core/orchestrator/pairing/pairing_state.hpp"
#include "transport/signaling/messages/wire_enums.hpp"

namespace halvern::core::agent {

// One live session as the window lists it.
struct LiveSessionRow {
    std::string session_id;
    std::optional<std::string> username;
    std::optional<std::string> first_name;
    std::optional<base::Instant> connected_since;  // empty until the viewer first receives
    std::int64_t telegram_user_id = 0;
    bool receiving = false;
};

using owner_request::BoundPerson;

struct AgentStatus {
    bool connected = false;
    std::optional<Refusal> refusal;
    bool paused = false;
    bool input_not_reaching = false;  // the window's «Управление не доходит» highlight
    bool input_blocked = false;       // the viewer's presses do not reach the window in front now
    pairing::PairingState pairing;
    std::vector<BoundPerson> bound;
    bool list_known = false;  // `bound` is a list heard from the server in this run
    owner_request::OwnerRequestState owner_request;
    std::vector<LiveSessionRow> live_sessions;
};

struct SharedStatus {
    std::mutex mutex;
    AgentStatus status;
};

struct LiveRegister {
    std::mutex mutex;
    std::uint64_t generation = 0;
    std::set<std::string> key_ids;
};

struct LiveRegisterView {
    std::uint64_t generation = 0;
    std::set<std::string> key_ids;
};

// The owner request's tick for the window side: under the status lock alone,
// with the link state and the bound people it holds; `now_ms` Unix ms.
void owner_request_tick(SharedStatus& status, std::uint64_t now_ms);

// A copy of the register, taken under its lock.
[[nodiscard]] LiveRegisterView read_live_register(LiveRegister& live);

}  // namespace halvern::core::agent
