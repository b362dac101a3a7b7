// The lost-window watch: who showed the game's window, the launch exes
// beside it, how long it has been gone while the game runs, and the
// closing's later phases.

#include <algorithm>

#include <fmt/format.h>

#include "base/overload.hpp"
#include "game-helper/supervisor/allow_signal.hpp"
#include "game-helper/supervisor/desktop_access.hpp"
#include "game-helper/supervisor/hung_closing.hpp"
#include "game-helper/supervisor/launch_lifetime.hpp"
#include "game-helper/windows/processes.hpp"
#include "game-helper/windows/texts.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::game_helper {

namespace {

// The four limits run from different moments: the launch grace and the loader give-up from the
// launch, kAfterLoaders from the last tick that saw a new launch exe, and kStillRunsLine from the
// TerminateProcess step. The give-up must stay longer than the grace, so that the waiting line at
// 120 s comes before the helper gives up at 600 s.
constexpr Duration kLaunchGrace = std::chrono::seconds(120);
constexpr Duration kAfterLoaders = std::chrono::seconds(30);
constexpr Duration kLoaderGiveUp = std::chrono::seconds(600);
constexpr Duration kStillRunsLine = std::chrono::seconds(10);
constexpr std::uint32_t kTerminateExitCode = 1;

// Both sides are cut to whole seconds before they are compared: 119.9 s counts as 119 and has not
// reached 120.
bool reached(Duration d, Duration limit) {
    return std::chrono::duration_cast<std::chrono::seconds>(d) >= std::chrono::duration_cast<std::chrono::seconds>(limit);
}

bool watch_has(const std::vector<std::uint32_t>& pids, std::uint32_t pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// The words are put into log sentences after a time. The visit has no catch-all, so a new phase
// does not compile until it gets its words here.
std::string phase_words(const ClosePhase& phase) {
    return std::visit(base::Overload{
                          [](const WmCloseSent&) { return std::string("after WM_CLOSE"); },
                          [](const Terminated&) { return std::string("after TerminateProcess"); },
                          [](const CloseRefused&) { return std::string("after Windows refused to close it"); },
                      },
                      phase);
}

std::string exit_code_text(std::optional<std::uint32_t> code) {
    return code ? fmt::format("{}", *code) : std::string("unknown");
}

// What became of one target. ended means that TerminateProcess was accepted, even if the exit was
// not seen in time; refused is access denied, on opening or on ending; failed is any other error
// of TerminateProcess; skipped means that the process could not be confirmed as the target and was
// left alone.
enum class EndKind { ended, already_ended, refused, failed, skipped };
struct EndOutcome {
    EndKind kind;
    std::string text;
};

// Ends one process, but only after showing that it is still the one recorded in target. The checks
// of session, path and start time are made on the opened process, not on the pid: Windows does not
// give a pid to another process while a handle to the first is open, so what was checked is what
// gets ended. Any check that fails or cannot be read leaves the process untouched.
EndOutcome end_target(const SupervisorState& state, const ProcessIdentity& target, std::uint32_t session_id) {
    auto& desktop = helper_desktop();
    auto skipped = [](std::string why) { return EndOutcome{EndKind::skipped, fmt::format("not ended: {}", why)}; };
    auto opened = desktop.open_to_end(target.pid);
    if (!opened) {
        auto error = windows::windows_error(opened.error());
        // Only access denied says that something with this pid exists but may not be ended; other
        // errors are taken as the process being gone.
        if (error.hresult != kEAccessDenied) return skipped(fmt::format("not there any more ({})", error.text));
        // With no process opened, identity has to be looked up by pid. A different start time
        // means the pid was reused, so the denial says nothing about the target and must not count
        // as a refusal.
        auto id = windows::identify_process(desktop, session_id, state.record, target.pid);
        if (!id) return skipped(id.error());
        if (id->started != target.started) {
            return skipped(fmt::format("its id is another process's now ({}, started {})", id->exe_path, id->started));
        }
        return EndOutcome{EndKind::refused,
                          fmt::format("not ended: Windows refused (access denied: {}) — a helper without rights and a "
                                      "game with them?",
                                      error.text)};
    }
    auto& process = **opened;
    auto session = process.session();
    if (!session) return skipped(fmt::format("its session not read ({})", windows::windows_error(session.error()).text));
    if (*session != session_id) return skipped(fmt::format("in another Windows session ({})", *session));
    auto path = process.image_path();
    if (!path) return skipped(fmt::format("its path not read ({})", windows::windows_error(path.error()).text));
    // The path has to match the target and also one of the two exes in the record, so a target
    // whose exe is no longer in the record is not ended.
    if (!i18n::same_exe_path(*path, target.exe_path) ||
        (!i18n::same_exe_path(*path, state.record.launch_exe) && !i18n::same_exe_path(*path, state.record.window_exe))) {
        return skipped(fmt::format("another exe now ({})", *path));
    }
    auto started = process.started();
    if (!started) return skipped(fmt::format("its start not read ({})", windows::windows_error(started.error()).text));
    // The same exe may have been started again under the old pid; only the creation time tells the
    // two apart.
    if (*started != target.started) return skipped("its id is another process's now (another start time)");
    // A zero wait only asks whether the process has ended. It keeps an exit of the game's own from
    // being logged as the helper's doing.
    if (process.wait_ended(std::chrono::milliseconds(0))) {
        return EndOutcome{EndKind::already_ended,
                          fmt::format("had already ended on its own, exit code {}", exit_code_text(process.exit_code()))};
    }
    if (auto done = process.terminate(kTerminateExitCode); !done) {
        auto error = windows::windows_error(done.error());
        if (error.hresult == kEAccessDenied) {
            return EndOutcome{EndKind::refused,
                              fmt::format("not ended: Windows refused (access denied: {}) — a helper without rights and "
                                          "a game with them?",
                                          error.text)};
        }
        return EndOutcome{EndKind::failed, fmt::format("not ended: TerminateProcess failed ({})", error.text)};
    }
    // TerminateProcess returns before the process is gone, so a short wait gives the log a real
    // exit code. Running out of time is no failure: the closing goes on watching the pids on later
    // ticks.
    if (process.wait_ended(std::chrono::duration_cast<std::chrono::milliseconds>(kTerminateWait))) {
        return EndOutcome{EndKind::ended,
                          fmt::format("ended by TerminateProcess, exit code {}", exit_code_text(process.exit_code()))};
    }
    return EndOutcome{EndKind::ended, "TerminateProcess done; not ended within the short wait"};
}

// Takes a running closing one step further per tick; state.hung_closing must be set. The phase
// moves from WmCloseSent to Terminated or CloseRefused, and from those two nothing more is sent:
// the closing ends here when its pids are gone, or in watch_lost_window when the window is back.
// The test for gone pids comes first, so nothing is ended on behalf of a game that has already
// exited.
void follow_up_closing(SupervisorState& state, Instant now, const TickSnapshot& look, HelperContext& context,
                       HelperLog& log) {
    auto& closing = *state.hung_closing;
    // Every pid gone: the closing is over.
    if (std::none_of(closing.pids.begin(), closing.pids.end(), [&](auto p) { return look_has_pid(look, p); })) {
        helper_log(log, LogLevel::Info,
                   fmt::format("the hung game's processes {} are gone {} after the helper began closing it ({}); others "
                               "of the game's run now (pids {}, maybe {})",
                               pid_list_text(closing.pids), format_secs(span(closing.began_at, now)),
                               phase_words(closing.phase), pid_list_text(look.game_pids),
                               pid_list_text(look.unreadable_pids)));
        state.hung_closing.reset();
        state.dirty = true;
        return;
    }
    // 2. The TerminateProcess step.
    if (std::holds_alternative<WmCloseSent>(closing.phase) && reached(span(closing.began_at, now), kTerminateAfter)) {
        auto targets = game_process_entries(closing.targets, look);
        std::vector<std::uint32_t> pids;
        for (const auto& t : targets) pids.push_back(t.pid);
        helper_log(log, LogLevel::Info,
                   fmt::format("the hung game is still there {} after WM_CLOSE (pids {}): TerminateProcess",
                               format_secs(span(closing.began_at, now)), pid_list_text(pids)));
        // Turns true once a target is neither refused nor failed. Skipped and already ended
        // targets count as well, so one refused and one skipped target still lead to Terminated.
        bool any_other = false;
        for (const auto& target : targets) {
            // Asked again before each target, since ending one can take up to the short wait. A no
            // leaves the phase at WmCloseSent, and as began_at stays too, a later tick comes
            // straight back to this step; targets ended before the no are then found gone or
            // already ended.
            if (!recheck_allow_signal(state, now, fmt::format("TerminateProcess on pid {} ({})", target.pid, target.exe_path),
                                      log)) {
                return;  // the closing stays as it was
            }
            auto outcome = end_target(state, target, context.session_id);
            bool bad = outcome.kind == EndKind::refused || outcome.kind == EndKind::failed;
            any_other = any_other || !bad;
            helper_log(log, bad ? LogLevel::Warn : LogLevel::Info,
                       fmt::format("pid {} ({}): {}", target.pid, target.exe_path, outcome.text));
        }
        if (!any_other) {
            helper_log(log, LogLevel::Warn,
                       fmt::format("the hung game could not be ended (pids {}): waiting as before; nothing more is tried "
                                   "until it goes, its window comes back or the session ends",
                                   pid_list_text(closing.pids)));
            closing.phase = CloseRefused{};
        } else {
            closing.phase = Terminated{now};
        }
        // Lets the line about a game that still runs be written once for the new phase.
        closing.terminate_wait_logged = false;
        state.dirty = true;
        return;
    }
    // Written once, 10 s after the step, and only in the Terminated phase; after a refusal the
    // warning above has already said that the helper waits.
    if (auto* t = std::get_if<Terminated>(&closing.phase);
        t && !closing.terminate_wait_logged && reached(span(t->at, now), kStillRunsLine)) {
        closing.terminate_wait_logged = true;
        std::vector<std::uint32_t> still;
        for (auto p : closing.pids) {
            if (look_has_pid(look, p)) still.push_back(p);
        }
        helper_log(log, LogLevel::Warn,
                   fmt::format("the hung game still runs {} after TerminateProcess (pids {}): waiting for it to exit",
                               format_secs(span(t->at, now)), pid_list_text(still)));
    }
}

// Starts the count for a window whose process still runs. window_gone_since restarts at now, while
// window_gone_first_at keeps the first moment over several counts. If the window went at 0 s and a
// new count starts at 40 s, the limit runs from 40 s and the line says 40 s in all; on a first
// count the total is zero and that part is left out.
void start_count(SupervisorState& state, Instant now, const TickSnapshot& look, HelperLog& log) {
    if (!state.window_gone_first_at) state.window_gone_first_at = now;
    auto all = span(*state.window_gone_first_at, now);
    helper_log(log, LogLevel::Info,
               fmt::format("the game's window is gone; the process that showed it (pid {}) runs (game pids {}): closed "
                           "as hung if the window is not back within {}{}",
                           state.window_owner_pid.value_or(0), pid_list_text(look.game_pids), format_secs(kHungAfter),
                           all > Duration::zero()
                               ? fmt::format(" — counted from now; gone {} in all (since an earlier session or count)",
                                             format_secs(all))
                               : std::string()));
    state.window_gone_since = now;
    state.window_gone_process_runs = true;
    state.window_gone_wait_logged = false;
    state.dirty = true;
}

}  // namespace

// Run once a tick. With the window up it remembers the owner and the launch exes beside it and
// drops any count or closing. Without it, it first brings the owner and the new launch exes up to
// date, then hands over to a running closing, or else picks the count that applies and acts on its
// length. close_hung_game is reached only at the very end, when no reason to wait is left.
void watch_lost_window(SupervisorState& state, Instant now, const TickSnapshot& look, HelperContext& context,
                       HelperLog& log) {
    // A. The game's window is up.
    if (look.game_window) {
        auto owner = look.game_window->pid;
        if (!state.window_owner_pid || *state.window_owner_pid != owner) {
            helper_log(log, LogLevel::Debug,
                       fmt::format("the game's window belongs to pid {} (game pids {}, loaders beside it {})", owner,
                                   pid_list_text(look.game_pids), pid_list_text(look.loader_pids)));
            state.window_owner_pid = owner;
        }
        state.window_gone_first_at.reset();
        // The baseline for later: launch exes that ran beside a working window are no sign of a
        // patch or a new start, so only pids missing from this list count as new once the window
        // is gone.
        state.loaders_beside_window = look.loader_pids;
        if (state.hung_closing) {
            helper_log(log, LogLevel::Info,
                       fmt::format("the game's window is back {} after the helper began closing it ({}): the closing stops",
                                   format_secs(span(state.hung_closing->began_at, now)),
                                   phase_words(state.hung_closing->phase)));
            state.hung_closing.reset();
            state.dirty = true;
        }
        // Clears the count in every case but keeps its start for the line below. That line belongs
        // to counts of a lost window; when the count ran from the launch, this is simply the
        // game's first window.
        auto since = std::exchange(state.window_gone_since, std::nullopt);
        if (since && state.window_gone_process_runs) {
            helper_log(log, LogLevel::Info,
                       fmt::format("the game's window is back after {}: not closed", format_secs(span(*since, now))));
            state.dirty = true;
        }
        return;
    }
    // B. No game window.
    if (state.window_owner_pid && !look_has_pid(look, *state.window_owner_pid)) {
        helper_log(log, LogLevel::Debug,
                   fmt::format("the process that showed the game's window (pid {}) is gone; game pids now {}",
                               *state.window_owner_pid, pid_list_text(look.game_pids)));
        // Forgotten at once, so that a later process with the same pid is not taken for the owner.
        // The total time gone belonged to that process and starts over with the next one.
        state.window_owner_pid.reset();
        state.window_gone_first_at.reset();
    }
    std::vector<std::uint32_t> fresh;
    for (auto p : look.loader_pids) {
        if (!watch_has(state.loaders_beside_window, p)) fresh.push_back(p);
    }
    // Renewed on every tick that sees a new launch exe, so after its exit this holds the last time
    // it was seen.
    if (!fresh.empty()) state.new_loaders_seen_at = now;
    state.new_loaders = std::move(fresh);
    // Comes after the loader bookkeeping, which thus stays current during a closing, and before
    // the counting, so no second closing starts beside the first.
    if (state.hung_closing) {
        follow_up_closing(state, now, look, context, log);
        return;
    }
    // With no game process there is nothing that could hang, so the count is dropped.
    if (look.game_pids.empty()) {
        state.window_gone_since.reset();
        return;
    }
    bool owner_runs = state.window_owner_pid && watch_has(look.game_pids, *state.window_owner_pid);
    // The helper launched nothing, or its launch has shown a window already. Only a lost window
    // counts here, and only while the process that showed it runs. If that process is gone, other
    // game processes alone start no count.
    if (!state.launch || state.launch->window_was_up) {
        if (state.window_gone_since && state.window_gone_process_runs) {
            if (!owner_runs) {
                state.window_gone_since.reset();
                return;
            }
        } else if (owner_runs) {
            start_count(state, now, look, log);
        } else {
            state.window_gone_since.reset();
            return;
        }
    } else {
        // The launch has not shown its window yet. The count goes on only while it is of the right
        // kind; when owner_runs changes, it starts anew with the other start time and limit.
        bool counting = state.window_gone_since && owner_runs == state.window_gone_process_runs;
        if (!counting) {
            if (!owner_runs) {
                // Counted from the launch, not from this tick, so time already spent starting up
                // is part of the 120 s.
                state.window_gone_since = state.launch->launched_at;
                state.window_gone_process_runs = false;
                state.window_gone_wait_logged = false;
            } else {
                start_count(state, now, look, log);
            }
        }
    }
    // 7. The count.
    auto gone = span(*state.window_gone_since, now);
    // Each path that gets here has left window_gone_since set, which the line above relies on. A
    // lost window gets the hung limit, a launch without a window the longer story of patches and
    // launchers.
    auto grace = state.window_gone_process_runs ? kHungAfter : kLaunchGrace;
    if (!state.new_loaders.empty()) {
        // Giving up is for launches only: a lost window whose process runs just goes on waiting
        // while a new launch exe is there.
        if (!state.gave_up && !state.window_gone_process_runs && reached(gone, kLoaderGiveUp)) {
            auto reason = fmt::format("the launch exe has run {} with no game window (its launcher may be waiting for «Play»)",
                                      format_minutes(gone));
            helper_log(log, LogLevel::Error,
                       fmt::format("no game window {} after the launch, and the launch exe still runs (pids {}; game pids "
                                   "{}; {}): the helper gives up until the next session; the launch exe is left running "
                                   "— it may be patching, or waiting for someone",
                                   format_secs(gone), pid_list_text(state.new_loaders), pid_list_text(look.game_pids),
                                   describe_game_windows(look.other_windows)));
            set_failed_launch_mark(state, now, reason, log);
        } else if (reached(gone, grace) && !state.window_gone_wait_logged) {
            state.window_gone_wait_logged = true;
            helper_log(log, LogLevel::Warn,
                       fmt::format("no game window {} {}, and the launch exe runs (pids {}; a patch, or a launcher "
                                   "waiting for «Play»?): waiting — the game is closed as hung if its window is not up "
                                   "{} after the launch exe exits{}",
                                   format_secs(gone), state.window_gone_process_runs ? "since it went" : "after the launch",
                                   pid_list_text(state.new_loaders), format_secs(kAfterLoaders),
                                   state.window_gone_process_runs
                                       ? std::string()
                                       : fmt::format("; the helper gives up if it still runs {} after the launch",
                                                     format_minutes(kLoaderGiveUp))));
        }
        // While a new launch exe runs the game is not closed, however long the window has been
        // gone, as ending it could break off a patch.
        return;
    }
    if (!reached(gone, grace) || state.gave_up) return;
    // After a new launch exe exits, the game gets 30 s to show its window. With the launch at 0 s
    // and the exe last seen at 115 s, the grace is over at 120 s but the closing waits until 145
    // s. An exe last seen before this count began does not delay it.
    if (state.new_loaders_seen_at && *state.new_loaders_seen_at >= *state.window_gone_since &&
        !reached(span(*state.new_loaders_seen_at, now), kAfterLoaders)) {
        return;
    }
    close_hung_game(state, now, look, context, log);
}

}  // namespace halvern::game_helper
