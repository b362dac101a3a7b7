#pragma once
// The orchestrator's upkeep after every turn of its select loops, and the
// step that gives a session request the person of its key's record.

#include <string>
#include <string_view>
#include <vector>

namespace halvern::core::agent {

struct Agent;

// Drops what is held for sessions that waited for their key's write and
// ended, republishes the live sessions' key ids when they changed, and
// refreshes the pairing panel's lock and the request window's reading.
void run_loop_turn(Agent& agent);

// When the session's admission record asks for it, its request takes the
// person and name of the key record.
void adopt_key_identity(Agent& agent, std::string_view session);

// Ids in the waiting set that are neither running nor requested.
[[nodiscard]] std::vector<std::string> ended_waiting_sessions(const Agent& agent);
// The admitted key ids of running sessions, sorted, each once.
[[nodiscard]] std::vector<std::string> live_session_key_ids(const Agent& agent);

// Whether some live session belongs to someone not bound here as owner.
[[nodiscard]] bool non_owner_connected(Agent& agent);

// Refreshes the stored reading of the kept pairing request's «Разрешить».
void set_pair_window_reading(Agent& agent);

}  // namespace halvern::core::agent
