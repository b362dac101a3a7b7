#pragma once
// The exit's request, from the desktop side: end every session before the
// goodbye to the backend, waiting a short, fixed time, then put the
// goodbye hold on whatever happened.

#include <cstddef>
#include <string_view>

#include "base/runtime/async_fwd.hpp"
#include "base/time.hpp"
#include "core/orchestrator/goodbye/goodbye.hpp"

namespace halvern::core::agent {

struct Agent;
struct AgentControl;

inline constexpr base::Duration kExitBudget = std::chrono::milliseconds(300);
inline constexpr base::Duration kBarrierWait = std::chrono::milliseconds(150);
inline constexpr base::Duration kTeardownMargin = std::chrono::milliseconds(20);
inline constexpr base::Duration kLongestTeardownWait = std::chrono::milliseconds(100);

// What is left of the budget less 20 ms, at most 100 ms, zero under 20 ms.
[[nodiscard]] base::Duration exit_teardown_wait(base::Duration budget, base::Duration spent);

// Gives the running session teardowns at most `budget` to finish (they
// are taken out of the agent's list, and go on running on their threads
// past it); the number still running when the wait ended.
[[nodiscard]] base::rt::Awaitable<std::size_t> wait_teardowns_before_exit(base::Duration budget, Agent& agent);

// Blocks the calling thread at most 300 ms (nothing for `sleep`); gives
// `ask_goodbye`'s outcome.
goodbye::GoodbyeOutcome end_sessions_for_exit(AgentControl& control, goodbye::GoodbyeReason why,
                                              base::rt::Timers& timers = base::rt::system_timers());

// The exit for the agent's own failure: every session and request ends
// with `reason` (a static text: the display it shares lost, "capture_lost")
// in place of `agent_ended`, a failure on this side as the viewer, the
// backend, the connection journal and the automatic reports know one; then
// no goodbye, whose reasons name only ends the agent chose: the connection
// is closed once the ends are written (`goodbye::close_for_failure`).
// Blocks as `end_sessions_for_exit` does; gives the close's outcome.
goodbye::GoodbyeOutcome end_sessions_for_failure(AgentControl& control, std::string_view reason,
                                                 base::rt::Timers& timers = base::rt::system_timers());

}  // namespace halvern::core::agent
