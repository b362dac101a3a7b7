/*
 * Holds the process-wide session mark and agent behind function-local statics, which C++
 * initialises once even when threads race to the first call. Both are read through atomics, so
 * readers take no lock.
 */
#include "app/src/ground/system_events/marks.hpp"

#include <mutex>

namespace halvern::app::system_events {

namespace {

// The shared_ptr keeps the agent alive for good, so the raw pointer handed to readers stays valid.
struct AgentCell {
    std::once_flag once;
    std::shared_ptr<core::agent::AgentControl> control;  // written once, inside `once`
    std::atomic<core::agent::AgentControl*> ready{nullptr};
};

AgentCell& agent_cell() {
    static auto* cell = new AgentCell;  // never destroyed: the listening thread outlives main
    return *cell;
}

}  // namespace

std::atomic<bool>& windows_session_ending_mark() {
    static std::atomic<bool> mark{false};
    return mark;
}

bool windows_session_ending() { return windows_session_ending_mark().load(); }

bool set_agent_to_tell(std::shared_ptr<core::agent::AgentControl> control) {
    auto& cell = agent_cell();
    bool set = false;
    std::call_once(cell.once, [&] {
        cell.control = std::move(control);
        // Stored after `control` is in place: a reader sees either null or the finished agent.
        cell.ready.store(cell.control.get());
        set = true;
    });
    return set;
}

core::agent::AgentControl* agent_to_tell() { return agent_cell().ready.load(); }

}  // namespace halvern::app::system_events
