// Launching the game, following each launch through the looks, and telling
// how it ended.

#include "game-helper/supervisor/launch_lifetime.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "game-helper/supervisor/allow_signal.hpp"
#include "game-helper/supervisor/desktop_access.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::game_helper {

namespace {

// The third failed start in a row gives up, so a pause is announced only after the first and the
// second.
constexpr std::uint32_t kFailedStartsToGiveUp = 3;
constexpr Duration kMinuteMark = std::chrono::seconds(60);
// Past this age of a launch no new wait for a handover begins; a wait already under way runs to
// its own end.
constexpr Duration kNoHandoverAfter = std::chrono::seconds(600);

// Both sides are cut to whole seconds before comparing: 59.9 s does not reach a limit of 60 s,
// 60.0 s does.
bool at_least(Duration d, Duration limit) {
    return std::chrono::duration_cast<std::chrono::seconds>(d) >= std::chrono::duration_cast<std::chrono::seconds>(limit);
}

bool contains(const std::vector<std::uint32_t>& pids, std::uint32_t pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// The pause doubles with each failed start: n = 1 gives 30 s, n = 2 gives 60 s. n must be at least
// 1, as the shift is by n - 1.
std::string launch_pause_text(std::uint32_t n) { return format_secs(std::chrono::seconds(30) * (1u << (n - 1))); }

}  // namespace

// The launched pid stands alone in pids until follow_game_lifetime replaces the list with what a
// look finds running.
HelperLaunch new_helper_launch(Instant now, std::uint32_t pid) {
    HelperLaunch launch;
    launch.pids = {pid};
    launch.launched_at = now;
    launch.pid = pid;
    return launch;
}

LaunchOutcome spawn_launch_exe(const std::string& exe, HelperContext& context) {
    // Cut at the last separator of either kind: the record writes the
    // platform's paths as they are.
    auto cut = exe.find_last_of("\\/");
    // The folder of the exe is handed to spawn: /games/a gives /games, /a keeps the root as /, and
    // a bare file name gives the current folder.
    auto folder = cut == std::string::npos ? std::string(".") : exe.substr(0, cut == 0 ? 1 : cut);
    auto started = helper_desktop().spawn(exe, folder);
    if (!started) {
        // Kept apart from other failures because launch_game treats it as a setup problem and not
        // as a failed start.
        if (started.error().kind == platform::SpawnRefusal::elevation_required) return LaunchElevationRequired{};
        return LaunchFailed{started.error().text};
    }
    auto pid = started->pid();
    // The earlier child may still be running, so it moves to the dropped list, where
    // reap_dropped_children can collect its exit, before the slot is overwritten. The new pid was
    // read first, as started is moved from below.
    if (context.child) context.dropped_children.push_back(std::move(context.child->process));
    context.child = HelperChild{std::move(*started)};
    return LaunchStarted{pid};
}

void reap_dropped_children(HelperContext& context) {
    // A child leaves the list when its exit is known or can no longer be asked for. A successful
    // answer with no exit in it means it still runs, so it stays for the next call.
    std::erase_if(context.dropped_children, [](const platform::WatchedProcess& child) {
        auto exit = platform::child_exit(child);
        return !exit || exit->has_value();
    });
}

// Tries one launch. A refused allow signal ends it before any attempt is recorded; otherwise it
// ends as a setup problem, a counted failed start, or a new launch that follow_game_lifetime then
// judges.
void launch_game(SupervisorState& state, Instant now, std::string_view why, HelperContext& context, HelperLog& log) {
    state.next_launch_logged = false;
    const std::string exe = state.record.launch_exe;
    if (!recheck_allow_signal(state, now, fmt::format("launching {} ({})", exe, why), log)) return;
    helper_log(log, LogLevel::Info, fmt::format("launching {}: {}", exe, why));
    // Set before the spawn, so an attempt that fails also counts as the last launch.
    state.last_launch_at = now;
    state.dirty = true;
    auto outcome = spawn_launch_exe(exe, context);
    if (std::holds_alternative<LaunchElevationRequired>(outcome)) {
        // No failed start is counted and state.launch stays as it was: trying again would meet the
        // same answer until the setup changes.
        state.setup_problem =
            "Windows needs administrator for the launch exe and this task runs without (ERROR_ELEVATION_REQUIRED, 740)";
        helper_log(log, LogLevel::Error,
                   fmt::format("launching {}: Windows answered ERROR_ELEVATION_REQUIRED (740) — the exe needs "
                               "administrator and this task runs without; no more launches until the owner confirms "
                               "the setup again",
                               exe));
        return;
    }
    if (auto* failed = std::get_if<LaunchFailed>(&outcome)) {
        // No process came up, so the game counts as gone from this moment, and the failure is
        // counted here because there is no launch to follow.
        state.game_gone_at = now;
        count_failed_start(state, now, fmt::format("launching {} failed ({})", exe, failed->text), log);
        return;
    }
    auto pid = std::get<LaunchStarted>(outcome).pid;
    // Counts processes really started; attempts Windows refused are not in it.
    state.launches += 1;
    state.launch = new_helper_launch(now, pid);
    helper_log(log, LogLevel::Info,
               fmt::format("started {} as pid {} (launch {} this session)", i18n::exe_file_name(exe), pid,
                           state.launches));
}

// Adds one failed start and picks what follows: 1 and 2 announce a pause, 3 sets the mark and
// gives up. The count goes back to zero in follow_game_lifetime, once a launch proves itself.
void count_failed_start(SupervisorState& state, Instant now, std::string_view text, HelperLog& log) {
    auto n = state.failed_starts + 1;
    state.failed_starts = n;
    state.dirty = true;
    // Having given up, the count still grows but the mark and the reason are left as they are.
    if (state.gave_up) {
        helper_log(log, LogLevel::Warn,
                   fmt::format("{}: failed start {} in a row; no launches until the next session anyway ({})", text, n,
                               state.give_up_reason));
        return;
    }
    if (n >= kFailedStartsToGiveUp) {
        helper_log(log, LogLevel::Error,
                   fmt::format("{}: failed start {} of {} in a row — no more launches until the next session", text, n,
                               kFailedStartsToGiveUp));
        set_failed_launch_mark(state, now, fmt::format("{} failed starts in a row", n), log);
        return;
    }
    helper_log(log, LogLevel::Warn,
               fmt::format("{}: failed start {} of {} in a row; the next launch waits {} after it", text, n,
                           kFailedStartsToGiveUp, launch_pause_text(n)));
}

// Does two separate things: sets the mark the app shows, and stops launches for this session. A
// mark already set keeps its first time, while giving up and its reason are written either way.
void set_failed_launch_mark(SupervisorState& state, Instant now, std::string_view reason, HelperLog& log) {
    if (!mark_is_set(state.failed_launch_mark)) {
        state.failed_launch_mark = MarkSetAt{now};
        state.dirty = true;
        helper_log(log, LogLevel::Info,
                   fmt::format("failed-launch mark set ({}): the app shows «Игра не запускается» until the game runs "
                               "{} with its window — in this session, a later one, or after the helper restarts",
                               reason, format_secs(kMinuteMark)));
    } else {
        std::string how;
        if (auto* here = std::get_if<MarkSetAt>(&state.failed_launch_mark)) {
            how = fmt::format("set {} ago in this run", format_minutes(span(here->at, now)));
        } else {
            // A set mark that is not MarkSetAt is taken to be MarkSetAtUnixMs. Another kind of set
            // mark would need its own branch, since std::get throws on the wrong alternative.
            how = fmt::format("carried over, set at {} ms", std::get<MarkSetAtUnixMs>(state.failed_launch_mark).unix_ms);
        }
        helper_log(log, LogLevel::Debug, fmt::format("the failed-launch mark stays ({}): given up again — {}", how, reason));
    }
    state.gave_up = true;
    state.give_up_reason = std::string(reason);
    state.dirty = true;
}

// An unreadable process counts too, because it may be the game.
bool look_has_pid(const TickSnapshot& look, std::uint32_t pid) {
    return contains(look.game_pids, pid) || contains(look.unreadable_pids, pid);
}

// Keeps the order of the entries and drops those whose pid is merely unreadable in this look.
std::vector<ProcessIdentity> game_process_entries(const std::vector<ProcessIdentity>& entries, const TickSnapshot& look) {
    std::vector<ProcessIdentity> out;
    for (const auto& e : entries) {
        if (contains(look.game_pids, e.pid)) out.push_back(e);
    }
    return out;
}

// Judges one look, and the order matters: a finished closing settles the time of the end first,
// then a launch the processes do not match is dropped, then the followed launch is brought up to
// date, and only then is a vanished game judged as a wait, a normal exit or a failed start.
void follow_game_lifetime(SupervisorState& state, Instant now, bool game_runs, const TickSnapshot& look,
                          HelperLog& log) {
    // Whether the game may be running.
    bool prev = state.game_maybe_running;
    // The earlier value was taken just before, so no_launch can report the change alone and not
    // repeat itself at every look.
    state.game_maybe_running = game_runs;

    // 2. The end of a hung closing.
    Instant gone = now;
    std::string closing_suffix;
    bool closed_as_hung = false;
    if (!game_runs && state.hung_closing) {
        const auto& c = *state.hung_closing;
        std::string_view phase = std::holds_alternative<WmCloseSent>(c.phase)  ? "after WM_CLOSE"
                                 : std::holds_alternative<Terminated>(c.phase) ? "after TerminateProcess"
                                                                               : "after Windows refused to close it";
        helper_log(log, LogLevel::Info,
                   fmt::format("the hung game is gone {} after the helper began closing it ({}); it counts as gone {} "
                               "ago, when {}",
                               format_secs(span(c.began_at, now)), phase, format_secs(span(c.window_went_at, now)),
                               c.for_lost_window ? "its window went" : "the helper found it hung"));
        // Dates the end back to the hang. Launched at 0 s, window lost at 50 s, processes gone at
        // 58 s: the run counts as 50 s.
        gone = c.window_went_at;
        closing_suffix = "; closed by the helper: it hung";
        closed_as_hung = true;
        // Comes last, because c refers into this optional.
        state.hung_closing.reset();
    }
    if (!game_runs) {
        // With the game gone, what was noted of its window goes too, so the next run starts with
        // no old times or pids.
        state.window_gone_since.reset();
        state.window_owner_pid.reset();
        state.window_gone_first_at.reset();
        state.loaders_beside_window.clear();
    }

    // The window's processes, the loader's aside.
    const bool launch_is_loader = !i18n::same_exe_path(state.record.launch_exe, state.record.window_exe);
    // Game processes that are not loaders. One of them present is what shows that the loader has
    // handed over.
    std::vector<std::uint32_t> window_pids;
    for (auto pid : look.game_pids) {
        if (!contains(look.loader_pids, pid)) window_pids.push_back(pid);
    }
    std::vector<std::uint32_t> look_pids = look.game_pids;
    look_pids.insert(look_pids.end(), look.unreadable_pids.begin(), look.unreadable_pids.end());

    // For a game no launch is followed for. It is used both when there is none and right after an
    // old one is dropped, and it captures by reference, so it sees the end time a hung closing may
    // have moved back.
    auto no_launch = [&] {
        if (!prev && game_runs) {
            helper_log(log, LogLevel::Info,
                       fmt::format("the game is running (pids {}, maybe {}), not started by the helper",
                                   pid_list_text(look.game_pids), pid_list_text(look.unreadable_pids)));
        } else if (prev && !game_runs) {
            state.game_gone_at = gone;
            helper_log(log, LogLevel::Info,
                       fmt::format("the game is gone (it was not started by the helper this session{})", closing_suffix));
        }
    };

    if (!state.launch) {
        no_launch();
        return;
    }
    auto& launch = *state.launch;

    // 5. A launch of an earlier session.
    if (game_runs && launch.from_earlier_session) {
        // An earlier session's launch is kept for any one of three reasons: its handover wait is
        // not over, a window process appears with no handover seen before, or a pid is shared with
        // the last look. Last seen as {10, 11} and handed over, it stays for {11, 40} and is
        // dropped for {40}.
        bool stays = (launch.loader_gone_at && !at_least(span(*launch.loader_gone_at, now), kHandoverWait)) ||
                     (!launch.handed_over && !window_pids.empty()) ||
                     std::any_of(look_pids.begin(), look_pids.end(), [&](auto p) { return contains(launch.pids, p); });
        if (!stays) {
            helper_log(log, LogLevel::Info,
                       fmt::format("the game's processes (pids {}) are none of those the helper's launch of an earlier "
                                   "session (pid {}) was last seen as ({}): the game was started some other way, by "
                                   "hand perhaps — that launch is dropped, nothing is closed for it, no failed start",
                                   pid_list_text(look_pids), launch.pid, pid_list_text(launch.pids)));
            // From here the launch reference is dangling, so the log line above comes first and
            // the branch returns without touching it again.
            state.launch.reset();
            state.dirty = true;
            no_launch();
            return;
        }
    }

    // 6. A followed launch.
    auto s = span(launch.launched_at, now);
    // An exit that belongs to another pid, such as an earlier child's, is ignored. An exit not
    // seen yet does not wipe out one already stored.
    if (look.child_exit.pid == launch.pid && !std::holds_alternative<ExitNotSeenYet>(look.child_exit.exit)) {
        launch.exit = look.child_exit.exit;
        if (launch.loader_gone_at) {
            helper_log(log, LogLevel::Debug,
                       fmt::format("the launched loader (pid {}) {}: seen {} into the wait for its handover", launch.pid,
                                   launch_exit_text(launch.exit), format_secs(span(*launch.loader_gone_at, now))));
        }
    }
    if (game_runs) {
        // Replaced only while the game runs, so after it goes the list still holds the pids last
        // seen.
        launch.pids = look_pids;
        if (window_pids.empty()) {
            // A look with unreadable pids alone is not counted, as nothing shows that they are the
            // loader.
            if (!look.game_pids.empty()) launch.loader_only_looks += 1;
        } else if (!launch.handed_over) {
            // Stays set for the rest of this launch: if the game then vanishes before its window
            // came up, no handover wait begins.
            launch.handed_over = true;
            if (launch_is_loader) {
                helper_log(log, LogLevel::Debug,
                           fmt::format("a process of the window exe runs {} after the launch (pids {}): the loader has "
                                       "handed over — the game gone from now on is a failed start at once, with no "
                                       "wait for a handover",
                                       format_secs(s), pid_list_text(window_pids)));
            }
        }
    }
    if (game_runs && launch.loader_gone_at) {
        auto was = *launch.loader_gone_at;
        // A process turned up in time, so the wait is called off and the launch goes on with its
        // first launch time. handover_waits is kept, so a further wait is logged as the second.
        launch.loader_gone_at.reset();
        state.dirty = true;
        helper_log(log, LogLevel::Info,
                   fmt::format("the game's process came {} after the launched loader went (pids {}, maybe {}; loaders "
                               "among them {}): the wait for the handover ends — the helper's launch goes on, {} after "
                               "it, pending until the game's window",
                               format_secs(span(was, now)), pid_list_text(look.game_pids),
                               pid_list_text(look.unreadable_pids), pid_list_text(look.loader_pids), format_secs(s)));
    }
    if (look.game_window) {
        if (!launch.window_was_up) {
            launch.window_was_up = true;
            helper_log(log, LogLevel::Info, fmt::format("the game's window is up {} after the launch", format_secs(s)));
        }
        // The minute runs from the launch, not from the window, and the window must be up at a
        // look on or after it. Up from 58 s and seen at 61 s passes; up from 5 s to 40 s and not
        // seen later does not.
        if (game_runs && !launch.ran_with_window && at_least(s, kMinuteMark)) {
            launch.ran_with_window = true;
            if (state.failed_starts > 0) {
                helper_log(log, LogLevel::Info,
                           fmt::format("the game has run {} with its window: the {} failed start(s) before are forgotten",
                                       format_secs(s), state.failed_starts));
            }
            // Surviving the minute ends the row of failed starts, so the next failure is number 1
            // again with the shortest pause.
            state.failed_starts = 0;
            state.dirty = true;
            if (mark_is_set(state.failed_launch_mark)) {
                state.failed_launch_mark = MarkNone{};
                helper_log(log, LogLevel::Info,
                           fmt::format("failed-launch mark taken off: {}; the app no longer shows «Игра не запускается»",
                                       fmt::format("the helper's launch survived — the game's window is up {} after it",
                                                   format_secs(s))));
            }
        }
    }
    // Everything below is for a game that is gone.
    if (game_runs) return;

    // 7. The game is gone while a launch is followed.
    std::string loader_suffix;
    const auto name = i18n::exe_file_name(state.record.launch_exe);
    if (!launch.window_was_up) {
        // Holds the first reason that rules out waiting for a handover; empty means a wait may
        // begin. It is considered only when the window never came up.
        std::optional<std::string> no_wait;
        if (!launch_is_loader) no_wait = "the launch exe is the window exe: no loader to hand over";
        else if (closed_as_hung) no_wait = "the helper closed the game as hung";
        else if (launch.handed_over) no_wait = "a process of the window exe ran since the launch: the loader had handed over";
        else if (at_least(s, kNoHandoverAfter)) {
            no_wait = fmt::format("the launch was {} ago: its loader has had its {}", format_minutes(s),
                                  format_minutes(kNoHandoverAfter));
        }
        // A wait under way is looked at before no_wait, so a launch that reaches the ten minutes
        // meanwhile still gets its full wait.
        if (launch.loader_gone_at) {
            auto waited = span(*launch.loader_gone_at, now);
            // Still waiting: the launch stays in the state and the game is not yet recorded as
            // gone.
            if (!at_least(waited, kHandoverWait)) return;
            helper_log(log, LogLevel::Info,
                       fmt::format("nothing of the game came {} after the launched loader {} (pid {}, {}) went: the "
                                   "wait for its handover is over — the launch failed; the game counts as gone {} ago, "
                                   "at the look that found it gone, {} after the launch",
                                   format_secs(waited), name, launch.pid, launch_exit_text(launch.exit),
                                   format_secs(waited), format_secs(span(launch.launched_at, *launch.loader_gone_at))));
            // The end is dated to the look that found the loader gone. If that was 12 s after the
            // launch, the run counts as 12 s, however long the wait took.
            gone = *launch.loader_gone_at;
            loader_suffix = fmt::format("; nothing of the game came within {} after its loader went",
                                        format_secs(kHandoverWait));
        } else if (no_wait) {
            helper_log(log, LogLevel::Debug,
                       fmt::format("the game is gone {} after the launch (pid {}, {}), its window never up: no wait for "
                                   "a handover — {}",
                                   format_secs(s), launch.pid, launch_exit_text(launch.exit), *no_wait));
        } else {
            // Starts the wait and leaves the launch pending. Later looks either find a process and
            // clear this time, or come back to the branch above until the wait runs out.
            launch.loader_gone_at = now;
            launch.handover_waits += 1;
            state.dirty = true;
            auto looks = launch.loader_only_looks == 0
                             ? std::string("the loader itself not seen running at a look")
                             : fmt::format("only the loader seen running, at {} look(s)", launch.loader_only_looks);
            auto waits = launch.handover_waits == 1 ? std::string()
                                                    : fmt::format(" (wait {} of this launch)", launch.handover_waits);
            helper_log(log, LogLevel::Info,
                       fmt::format("nothing of the game runs {} after the launch, and the launched loader {} (pid {}, "
                                   "{}) is gone; no process of the window exe has run since the launch ({}) — the "
                                   "loader may be handing over to a process the record does not know: waiting up to {} "
                                   "for the game's process before this counts as a failed start; the launch stays "
                                   "pending, nothing is launched meanwhile{}",
                                   format_secs(s), name, launch.pid, launch_exit_text(launch.exit), looks,
                                   format_secs(kHandoverWait), waits));
            return;
        }
    }
    // Moved out before the reset, since launch refers into state.launch; the lines below use ended
    // alone.
    HelperLaunch ended = std::move(launch);
    auto e = span(ended.launched_at, gone);
    state.launch.reset();
    state.game_gone_at = gone;
    if (ended.from_earlier_session) {
        helper_log(log, LogLevel::Info,
                   fmt::format("the game is gone {} after the helper's launch of an earlier session (pid {}{}{}): not a "
                               "failed start; the next launch is this session's first",
                               format_secs(e), ended.pid, closing_suffix, loader_suffix));
        return;
    }
    // Both are needed for a normal run. A game gone at 61 s whose window was last seen at 58 s has
    // passed the minute but not the mark, so it is a failed start.
    if (at_least(e, kMinuteMark) && ended.ran_with_window) {
        helper_log(log, LogLevel::Info,
                   fmt::format("the game exited {} after the launch, after a normal run{}; it is launched again when "
                               "the pause allows",
                               format_secs(e), closing_suffix));
        state.failed_starts = 0;
        return;
    }
    std::string_view how = !ended.window_was_up   ? "never came"
                           : !ended.ran_with_window ? "was up, but not at the minute's mark"
                                                    : "was up";
    // The failure is counted at now, while game_gone_at may already hold an earlier moment.
    count_failed_start(state, now,
                       fmt::format("the game is gone {} after the launch (pid {}; its window {}{}{})", format_secs(e),
                                   ended.pid, how, closing_suffix, loader_suffix),
                       log);
}

// Takes the mark off for a game started by anyone, once its window has been up for a minute
// without a break. Unlike the minute in follow_game_lifetime, this one runs from the window, and
// it leaves the failed starts and the giving up alone.
void note_window_up(SupervisorState& state, Instant now, const TickSnapshot& look, HelperLog& log) {
    if (!look.game_window) {
        // One look without the window restarts the minute: up at 100 s, missing at 150 s and back
        // at 155 s, the mark comes off at 215 s at the earliest.
        state.window_up_since.reset();
        return;
    }
    if (!state.window_up_since) state.window_up_since = now;
    auto up = span(*state.window_up_since, now);
    if (!at_least(up, kMinuteMark) || !mark_is_set(state.failed_launch_mark)) return;
    state.failed_launch_mark = MarkNone{};
    state.dirty = true;
    auto who = state.launch ? "launched by the helper this session"
                            : "not launched by the helper this session: by hand, or before it";
    helper_log(log, LogLevel::Info,
               fmt::format("failed-launch mark taken off: {}; the app no longer shows «Игра не запускается»",
                           fmt::format("the game's window has been up {} on end ({})", format_secs(up), who)));
}

}  // namespace halvern::game_helper
