/*
 * Hands up to two events to the agent event queue: the crash, taken from crash_summary, then the
 * start, built from the judgement in RunState::previous and this build's details. Each is dated by
 * its own moment, not by the time of the call, and the result of queueing is ignored.
 */
#include "core/state/records/run_state/start_events.hpp"

#include "base/log/log.hpp"
#include "protocol/checks.hpp"

namespace halvern::core::run_state {

using namespace agent_events;

namespace {

// HeldNothing has no label of its own and falls through to Unreadable, as would an alternative
// added later.
PreviousRecordLabel label_of(const PreviousRecord& previous) {
    if (std::holds_alternative<Missing>(previous)) return PreviousRecordLabel::Missing;
    if (std::holds_alternative<Found>(previous)) return PreviousRecordLabel::Found;
    return PreviousRecordLabel::Unreadable;
}

}  // namespace

void record_start_events(const RunState* state, const build_info::BuildInfo& build, bool first_run,
                         bool autostart, agent_events::QueueSlot& slot) {
    if (!state) return;
    if (auto crash = crash_summary(*state)) {
        AgentCrashed crashed{crash->version, crash->place_hash, crash->thread, crash->uptime_s, std::nullopt};
        // A boot_id of another form is left out; the crash is still recorded.
        if (protocol::is_device_id(crash->boot_id)) crashed.boot_id = crash->boot_id;
        (void)record_agent_event(std::move(crashed), crash->at, slot);
    }
    // Checked after the crash, so an unfit version of this build costs only the start event.
    if (!protocol::is_version_text(build.version)) {
        HLOG_WARN("halvern_core::agent_events", "agent_started not recorded: this build's version does not fit the contract",
                  {"version", build.version});
        return;
    }
    const PreviousRun& run = state->previous;
    AgentStarted started{state->boot_id,
                         first_run,
                         AgentBuildInfo{build.version, build.commit, build.channel, build.dirty},
                         AgentLastExit{run.last_exit, run.last_exit_at},
                         autostart,
                         label_of(run.previous),
                         run.pc_restarted};
    (void)record_agent_event(std::move(started), state->started_at, slot);
}

}  // namespace halvern::core::run_state
