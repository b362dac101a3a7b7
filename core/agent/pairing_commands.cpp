// The pairing panel's commands and the pair answers given on this PC.

#include "core/agent/agent.hpp"
#include "core/agent/command.hpp"

namespace halvern::core::agent {

void request_pairing(Agent& agent, const Outbox& outbox) {
    (void)agent;
    (void)outbox;
}

void cancel_pairing(Agent& agent, const Outbox& outbox) {
    (void)agent;
    (void)outbox;
}

void respond_to_pair(Agent& agent, const Outbox& outbox, AgentCommand::RespondToPair answer) {
    (void)agent;
    (void)outbox;
    (void)answer;
}

}  // namespace halvern::core::agent
