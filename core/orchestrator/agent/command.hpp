#pragma once
// Owner commands on the orchestrator task. The loops take one command off
// the channel and await it to its end before they take anything else, so
// commands run one at a time in the order sent; every message for the
// backend goes through the relay, also while signalling is down.

#include "base/runtime/async_fwd.hpp"
#include "core/orchestrator/agent/commands.hpp"
#include "core/orchestrator/agent/neighbours.hpp"

namespace halvern::core::agent {

struct Agent;

[[nodiscard]] base::rt::Awaitable<void> handle_agent_command(Agent& agent, const Outbox& outbox,
                                                              AgentCommand command);

// The commands' handlers, by the command they serve.
void request_pairing(Agent& agent, const Outbox& outbox);
void cancel_pairing(Agent& agent, const Outbox& outbox);
void respond_to_pair(Agent& agent, const Outbox& outbox, AgentCommand::RespondToPair answer);
void unbind_person(Agent& agent, const Outbox& outbox, std::int64_t telegram_user_id);
void make_owner(Agent& agent, const Outbox& outbox, std::int64_t telegram_user_id);
void cancel_owner_request(Agent& agent, const Outbox& outbox);
void kill_switch(Agent& agent, const Outbox& outbox);
void resume_access(Agent& agent, const Outbox& outbox);
void end_sessions(Agent& agent, const Outbox& outbox);
void resumed_from_sleep(Agent& agent, const Outbox& outbox);
[[nodiscard]] base::rt::Awaitable<void> end_for_exit(Agent& agent, const Outbox& outbox,
                                                     AgentCommand::EndForExit exit);
void handle_trusted(Agent& agent, const Outbox& outbox, TrustedRequest request);
[[nodiscard]] base::rt::Awaitable<void> set_name(Agent& agent, const Outbox& outbox, std::string name);
void retry_while_connected();

}  // namespace halvern::core::agent
