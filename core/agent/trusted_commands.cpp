// The trusted-devices dialog's requests.

#include "core/agent/agent.hpp"
#include "core/agent/command.hpp"

namespace halvern::core::agent {

void handle_trusted(Agent& agent, const Outbox& outbox, TrustedRequest request) {
    (void)agent;
    (void)outbox;
    (void)request;
}

}  // namespace halvern::core::agent
