/*
 * Compares the number last handed to the runtime with the number its task last stored, and spawns
 * the next nudge only once they meet, logging just the start and the end of a wait.
 */
#include "app/src/supervision/stall_watch/nudge.hpp"

#include <chrono>
#include <vector>

#include "base/log/log.hpp"

namespace halvern::app::stall_watch {

namespace {
constexpr std::string_view kNudgeTarget = "halvern_app_lib::system";

}  // namespace

void nudge_step(NudgeState& state, base::Instant now, const SpawnNudge& spawn) {
    const std::uint64_t ran = state.ran->load();
    // With handed at 7 and ran at 6 the nudge is still outstanding and nothing is spawned; once
    // ran is 7, number 8 goes out.
    if (ran < state.handed) {
        if (!state.waiting_said) {
            state.waiting_said = true;
            if (state.last_handed_at) {
                HLOG_DEBUG(kNudgeTarget,
                           "stall watch: the runtime has not run the last nudge yet (no worker free even for a task "
                           "from outside); none more until it does",
                           {"handed", state.handed}, {"ran", ran}, {"waited_ms", base::whole_ms(now - *state.last_handed_at)});
            } else {
                HLOG_DEBUG(kNudgeTarget,
                           "stall watch: the runtime has not run the last nudge yet (no worker free even for a task "
                           "from outside); none more until it does",
                           {"handed", state.handed}, {"ran", ran});
            }
        }
        return;
    }
    if (state.waiting_said) {
        // last_handed_at does not move during a wait, so waited_ms covers all of it, up to this
        // step rather than to the moment the task ran.
        HLOG_DEBUG(kNudgeTarget, "stall watch: the runtime ran the nudge it had left waiting; nudged again", {"ran", ran},
                   {"waited_ms", state.last_handed_at ? base::whole_ms(now - *state.last_handed_at) : 0});
        state.waiting_said = false;
    }
    state.handed += 1;
    state.last_handed_at = now;
    spawn(state.handed);
}

}  // namespace halvern::app::stall_watch
