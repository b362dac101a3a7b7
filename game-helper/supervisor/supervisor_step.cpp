// The step around the tick: whether the viewer is told that the game is
// starting, and why.

#include <fmt/format.h>

#include "base/overload.hpp"
#include "game-helper/supervisor/supervisor.hpp"

namespace halvern::game_helper {

namespace {

// Ends only the message that the game is starting. The closing of the lost window goes on waiting
// for the launch exe.
constexpr Duration kLoaderPatienceLimit = std::chrono::seconds(600);

// The explanation is filled in for both outcomes, since the log line for going on and the one for
// going off each quote it.
struct Pending {
    bool pending = false;
    std::string explanation;
};

// Needs `hung_closing` to be set. The caller has already dealt with a refused closing and with a
// logged wait after TerminateProcess, so every phase here other than WM_CLOSE is a termination
// still being waited for.
Pending closing_pending(const SupervisorState& state, Instant now) {
    const auto& closing = *state.hung_closing;
    // Counted from when the window went, not from when the closing began, as the game is taken to
    // be gone from that moment.
    auto [gives_up, outlook] = relaunch_outlook(state, now, closing.window_went_at);
    std::string_view phase = std::holds_alternative<WmCloseSent>(closing.phase) ? "after WM_CLOSE"
                                                                                : "after TerminateProcess";
    if (gives_up) return {false, fmt::format("the game hangs and is being closed ({}), but {}", phase, outlook)};
    return {true, fmt::format("closing the hung game: {} ({} ago), then launching it again ({})", phase,
                              format_secs(span(closing.began_at, now)), outlook)};
}

// Needs `window_gone_since` to be set, which the caller checks. An unknown window owner is shown
// as pid 0.
Pending lost_window_pending(const SupervisorState& state, Instant now) {
    auto gone = span(*state.window_gone_since, now);
    auto pid = state.window_owner_pid.value_or(0);
    // Comes before the relaunch outlook, so a launch exe that stays this long ends the promise
    // whatever the outlook says. With one running, a window gone 599 s still counts as pending; at
    // 600 s it doesn't.
    if (!state.new_loaders.empty() && gone >= kLoaderPatienceLimit) {
        return {false, fmt::format("its window has been gone {} while its process (pid {}) runs, and a launch exe "
                                   "started after it went still runs (pids {}), past {}: the closing waits for it, "
                                   "and nothing says the game is starting — it may be patching, or waiting for "
                                   "someone",
                                   format_minutes(gone), pid, pid_list_text(state.new_loaders),
                                   format_minutes(kLoaderPatienceLimit))};
    }
    std::string moment;
    if (!state.new_loaders.empty()) {
        // No fixed moment can be given while the launch exe runs, because the wait starts at its
        // exit.
        moment = fmt::format("{} after the launch exe running beside it (pids {}) exits", format_secs(kHungAfter),
                             pid_list_text(state.new_loaders));
    } else if (!state.new_loaders_seen_at || *state.new_loaders_seen_at < *state.window_gone_since) {
        // A sighting from before the window went has no bearing on this wait, so only the time
        // since the window went counts.
        moment = fmt::format("at {}", format_secs(kHungAfter));
    } else {
        // The later of two moments holds. If the window went at 100 s and the launch exe was last
        // seen at 120 s, the closing comes not at 130 s but at 150 s.
        moment = fmt::format("at {} since it went, and not before {} after the launch exe that ran meanwhile exited "
                             "({} ago)",
                             format_secs(kHungAfter), format_secs(kHungAfter),
                             format_secs(span(*state.new_loaders_seen_at, now)));
    }
    auto [gives_up, outlook] = relaunch_outlook(state, now, *state.window_gone_since);
    if (gives_up) {
        return {false, fmt::format("the game's window went and its process runs on (counted as maybe hung), but {}",
                                   outlook)};
    }
    return {true, fmt::format("its window is gone {} while its process (pid {}) runs: the helper closes it as hung "
                              "{} and launches it again ({})",
                              format_secs(gone), pid, moment, outlook)};
}

// The first matching case wins, so the order matters: what rules out a launch comes first, then a
// closing under way, then a lost window, and last the helper's own launch. A hung game whose
// launch is still recorded is therefore explained by its closing.
Pending work_out_pending(const SupervisorState& state, Instant now) {
    if (!state.allowed) return {false, "not allowed by the app"};
    if (state.setup_problem) return {false, "the setup is needed again"};
    if (state.gave_up) return {false, fmt::format("given up ({})", state.give_up_reason)};
    if (state.hung_closing) {
        const auto& closing = *state.hung_closing;
        if (std::holds_alternative<CloseRefused>(closing.phase)) {
            return {false, "the game hangs and Windows refused to close it: nothing more is tried until it goes, "
                           "its window comes back or the session ends"};
        }
        // Until the tick has logged that this wait ran out, a terminated game still counts as
        // pending and falls through to `closing_pending`.
        if (auto* t = std::get_if<Terminated>(&closing.phase); t && closing.terminate_wait_logged) {
            return {false, fmt::format("the hung game still runs {} after TerminateProcess: nothing more is tried "
                                       "until it goes, its window comes back or the session ends",
                                       format_secs(span(t->at, now)))};
        }
        return closing_pending(state, now);
    }
    // A window that went together with its process is not a hang, so that case goes on to the
    // launch checks.
    if (state.window_gone_since && state.window_gone_process_runs) return lost_window_pending(state, now);
    if (!state.launch) {
        return {false, "no launch of the helper's this session waits for the window (none yet, or the last one is "
                       "over)"};
    }
    const auto& launch = *state.launch;
    auto since_launch = format_secs(span(launch.launched_at, now));
    // Once this launch has shown a window, it no longer counts as starting.
    if (launch.window_was_up) {
        return {false, fmt::format("the game's window is up, {} after the helper's launch", since_launch)};
    }
    // An empty `loader_gone_at` means the handover wait has not begun, so the text gives no limit.
    if (!launch.loader_gone_at) {
        return {true, fmt::format("launched pid {} {} ago, its window not up yet (game pids running: {})", launch.pid,
                                  since_launch, state.game_maybe_running ? "yes" : "none yet")};
    }
    return {true, fmt::format("launched pid {} {} ago; its loader went {} ago with nothing of the game after it — "
                              "the game's process is waited for up to {}",
                              launch.pid, since_launch, format_secs(span(*launch.loader_gone_at, now)),
                              format_secs(kHandoverWait))};
}

}  // namespace

void supervisor_step(SupervisorState& state, Instant now, AllowReading reading, HelperContext& context,
                     HelperLog& log) {
    // The tick must run first, because the answer below is worked out from the fields it leaves
    // behind.
    supervisor_tick(state, now, std::move(reading), context, log);
    auto [pending, explanation] = work_out_pending(state, now);
    if (pending) {
        // Set again on every pending pass, not just when pending goes on, so that a first launch
        // which turns into a hang is remembered as a promised relaunch.
        state.pending_for_relaunch = state.hung_closing       ? true
                                     : state.window_gone_since ? state.window_gone_process_runs
                                                               : false;
        if (!state.launch_pending) {
            state.launch_pending = true;
            state.dirty = true;
            helper_log(log, LogLevel::Info,
                       fmt::format("launch pending {} ({}){}", "on", explanation,
                                   ": the viewer is told the game is starting"));
        }
        return;
    }
    // Cleared before the early return, so an old promise can't cause the warning below on a later
    // pass.
    bool was_for_relaunch = std::exchange(state.pending_for_relaunch, false);
    if (!state.launch_pending) return;
    // With no launch yet, one is due at once. Otherwise the pause counts: after two failed starts
    // it is 60 s from when the game went, so a launch 40 s ago does not make the next one due.
    bool launch_due = !state.last_launch_at ||
                      now >= next_launch_due(*state.last_launch_at, state.game_gone_at, state.failed_starts);
    // Warns only when nothing accounts for the missing relaunch: the signal is on, set-up is fine,
    // the helper has not given up, the game is gone, no launch is being followed and no pause
    // holds one back.
    if (was_for_relaunch && state.allowed && !state.setup_problem && !state.gave_up && !state.game_maybe_running &&
        !state.launch && launch_due) {
        auto last = state.last_launch_at ? fmt::format("{} ago", format_secs(span(*state.last_launch_at, now)))
                                         : std::string("none");
        helper_log(log, LogLevel::Warn,
                   fmt::format("launch pending goes off without the launch it promised ({}); now: {}",
                               fmt::format("the game is gone, no launch of the helper's runs, no pause holds one "
                                           "(failed starts {}, last launch {})",
                                           state.failed_starts, last),
                               explanation));
    }
    state.launch_pending = false;
    state.dirty = true;
    helper_log(log, LogLevel::Info, fmt::format("launch pending {} ({}){}", "off", explanation, ""));
}

// Safe to call on every pass with the same values: nothing is then logged or marked for writing.
void set_state(SupervisorState& state, Instant now, StateKind kind, std::string_view reason, HelperLog& log) {
    // A new reason within the same kind is published without a log line and keeps `state_since`,
    // so the time in the state runs on.
    if (state.state == kind) {
        if (state.reason != reason) {
            state.reason = std::string(reason);
            state.dirty = true;
        }
        return;
    }
    // Logged before the fields change, because the line names the old kind and how long it lasted.
    helper_log(log, LogLevel::Info,
               fmt::format("state {} -> {} ({}), after {} in {}", helper_state_text(state.state),
                           helper_state_text(kind), reason, format_secs(span(state.state_since, now)),
                           helper_state_text(state.state)));
    state.state = kind;
    state.state_since = now;
    state.reason = std::string(reason);
    state.dirty = true;
}

}  // namespace halvern::game_helper
