#pragma once
// The updater's view of what may hold an install back, gathered afresh for
// every decision, and the fixed order in which the decision reads it.

#include <cstdint>
#include <string>

#include "app/src/updater/task/loop_record.hpp"

namespace halvern::app::updater::task {

struct Conditions {
    bool auto_update = false;
    bool owner_asked = false;
    bool in_flight = false;
    bool paused = false;
    bool maintenance = false;
    bool pairing = false;
    std::uint64_t sessions = 0;
    bool online = false;
    friend bool operator==(const Conditions&, const Conditions&) = default;
};

// "Conditions { auto_update: true, owner_asked: false, … online: true }".
[[nodiscard]] std::string conditions_text(const Conditions& c);
// The first rule that holds.
[[nodiscard]] ApplyDecision decide_on(const Conditions& c);
// "Ok(())" for go-ahead, "Err(Session)" for a deferral.
[[nodiscard]] std::string decision_text(const ApplyDecision& d);

// What the agent's shared state gives the conditions, under one hold of its
// lock.
struct AgentReading {
    bool pairing = false;
    bool online = false;
    std::uint64_t sessions = 0;
    bool paused = false;
};
[[nodiscard]] AgentReading read_agent_conditions(const core::agent::AgentControl& control);

[[nodiscard]] base::rt::Awaitable<Conditions> current_update_conditions(const UpdateLoop& loop, bool owner_asked);

}  // namespace halvern::app::updater::task
