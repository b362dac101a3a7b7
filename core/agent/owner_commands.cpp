// The owner's commands on people, owner requests, the pause and the
// sessions: unbinding, owner requests, the kill switch, resume, ending the
// sessions and the PC's wake from sleep.

#include "core/agent/agent.hpp"
#include "core/agent/command.hpp"

namespace halvern::core::agent {

void unbind_person(Agent& agent, const Outbox& outbox, std::int64_t telegram_user_id) {
    (void)agent;
    (void)outbox;
    (void)telegram_user_id;
}

void make_owner(Agent& agent, const Outbox& outbox, std::int64_t telegram_user_id) {
    (void)agent;
    (void)outbox;
    (void)telegram_user_id;
}

void cancel_owner_request(Agent& agent, const Outbox& outbox) {
    (void)agent;
    (void)outbox;
}

void kill_switch(Agent& agent, const Outbox& outbox) {
    (void)agent;
    (void)outbox;
}

void resume_access(Agent& agent, const Outbox& outbox) {
    (void)agent;
    (void)outbox;
}

void end_sessions(Agent& agent, const Outbox& outbox) {
    (void)agent;
    (void)outbox;
}

void resumed_from_sleep(Agent& agent, const Outbox& outbox) {
    (void)agent;
    (void)outbox;
}

}  // namespace halvern::core::agent
