// The tick: one look at the PC and what is done for the game on this pass.

#include <algorithm>

#include <fmt/format.h>

#include "base/overload.hpp"
#include "base/ascii.hpp"
#include "game-helper/supervisor/allow_signal.hpp"
#include "game-helper/supervisor/launch_lifetime.hpp"
#include "game-helper/supervisor/supervisor.hpp"

namespace halvern::game_helper {

namespace {

constexpr Duration kSummaryEvery = std::chrono::seconds(300);
// About once a minute at the loop's pace.
constexpr std::uint32_t kFailedLookLogEvery = 120;

std::string lower_file_name(std::string_view path) {
    auto cut = path.find_last_of("\\/");
    return base::ascii_lower(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Reads the helper's child: its exit when it went, and the slot emptied then
// so that a process is never waited on twice.
ChildExitOnTick read_child(HelperContext& context) {
    reap_dropped_children(context);
    ChildExitOnTick out;
    if (!context.child) return out;
    out.pid = context.child->process.pid();
    auto exit = platform::child_exit(context.child->process);
    if (exit && !*exit) return out;
    // Ended by a signal, it left no exit code.
    if (exit && !(*exit)->by_signal) out.exit = Exited{static_cast<std::uint32_t>((*exit)->code)};
    else out.exit = ExitedCodeUnknown{};
    context.child.reset();
    return out;
}

enum class Readable { Yes, Unreadable, Skip };

template <class T>
Readable judge(const std::expected<T, WindowsError>& answer) {
    if (answer) return Readable::Yes;
    return answer.error().hresult == kEAccessDenied ? Readable::Unreadable : Readable::Skip;
}

std::expected<TickSnapshot, std::string> take_look(const SupervisorState& state, HelperContext& context) {
    const auto& seams = context.seams;
    const auto& record = state.record;
    auto launch_name = lower_file_name(record.launch_exe);
    auto window_name = lower_file_name(record.window_exe);
    const std::string wanted[] = {launch_name, window_name};
    auto entries = context.processes ? context.processes->list_named(wanted) : platform::list_processes_named(wanted);
    if (!entries) return std::unexpected(entries.error());
    TickSnapshot look;
    for (const auto& entry : *entries) {
        auto name = base::ascii_lower(entry.name);
        if (name != launch_name && name != window_name) continue;
        auto session = seams.process_session_id(entry.pid);
        auto verdict = judge(session);
        if (verdict == Readable::Yes && *session != context.session_id) continue;
        if (verdict == Readable::Skip) continue;
        if (verdict == Readable::Unreadable) {
            look.unreadable_pids.push_back(entry.pid);
            continue;
        }
        auto path = seams.process_image_path(entry.pid);
        verdict = judge(path);
        if (verdict == Readable::Skip) continue;
        if (verdict == Readable::Unreadable) {
            look.unreadable_pids.push_back(entry.pid);
            continue;
        }
        bool is_launch = seams.same_exe_path(*path, record.launch_exe);
        bool is_window = seams.same_exe_path(*path, record.window_exe);
        if (!is_launch && !is_window) continue;
        look.game_pids.push_back(entry.pid);
        if (is_launch && !is_window) look.loader_pids.push_back(entry.pid);
    }
    std::ranges::sort(look.game_pids);
    std::ranges::sort(look.loader_pids);
    std::ranges::sort(look.unreadable_pids);

    auto front = seams.foreground_window();
    auto search = seams.find_game_window(record, look.game_pids, front);
    if (!search) return std::unexpected(fmt::format("window list: {}", search.error().text));
    if (search->found) {
        look.game_window = seams.window_owner(*search->found);
    } else {
        look.other_windows = std::move(search->others);
        for (auto& w : look.other_windows) w.title = seams.window_title(w.hwnd);
        std::ranges::sort(look.other_windows, [](const OtherWindow& a, const OtherWindow& b) {
            return std::tie(a.pid, a.hwnd) < std::tie(b.pid, b.hwnd);
        });
    }
    look.front = seams.classify_front(look.game_pids);
    return look;
}

void note_unreadable(SupervisorState& state, const TickSnapshot& look, HelperLog& log) {
    if (look.unreadable_pids == state.unreadable_pids) return;
    if (!look.unreadable_pids.empty()) {
        helper_log(log, LogLevel::Warn,
                   fmt::format("processes named like the game cannot be read (pids {}, access denied): counted as "
                               "maybe the game, so it is not launched beside them, and never closed",
                               pid_list_text(look.unreadable_pids)));
    } else {
        helper_log(log, LogLevel::Info,
                   fmt::format("the unreadable processes named like the game are gone (pids {})",
                               pid_list_text(state.unreadable_pids)));
    }
    state.unreadable_pids = look.unreadable_pids;
}

void decide_launch(SupervisorState& state, Instant now, HelperContext& context, HelperLog& log) {
    if (!state.last_launch_at) {
        context.seams.launch_game(state, now, "the first launch this session", context, log);
        return;
    }
    auto n = state.failed_starts;
    auto due = next_launch_due(*state.last_launch_at, state.game_gone_at, n);
    auto reason = n > 0 ? fmt::format("after {} failed start(s), a pause of {}", n,
                                      format_secs(pause_after_failed_starts(n)))
                        : std::string("the game is not running");
    if (now < due) {
        if (!state.next_launch_logged) {
            state.next_launch_logged = true;
            helper_log(log, LogLevel::Info,
                       fmt::format("the game is not running; the next launch in {} ({})", format_secs(due - now),
                                   reason));
        }
        return;
    }
    context.seams.launch_game(state, now, reason, context, log);
}

std::pair<StateKind, std::string> state_of_tick(const SupervisorState& state, const TickSnapshot& look) {
    bool maybe = maybe_running(look);
    if (state.setup_problem) return {StateKind::NeedsSetup, *state.setup_problem};
    if (look.game_window && maybe) return {StateKind::Running, "the game's window is up"};
    if (state.gave_up) return {StateKind::GaveUp, state.give_up_reason};
    if (state.hung_closing) {
        return std::visit(
            base::Overload{
                [](const WmCloseSent&) {
                    return std::pair{StateKind::Launching,
                                     fmt::format("closing the hung game: WM_CLOSE sent to its windows, "
                                                 "TerminateProcess if it is still there after {}",
                                                 format_secs(kTerminateAfter))};
                },
                [](const Terminated&) {
                    return std::pair{StateKind::Launching,
                                     std::string("closing the hung game: TerminateProcess done, waiting for it to "
                                                 "exit")};
                },
                [](const CloseRefused&) {
                    return std::pair{StateKind::Launching,
                                     std::string("the game hangs and Windows refused to close it (access denied): "
                                                 "waiting")};
                },
            },
            state.hung_closing->phase);
    }
    if (state.window_gone_since && state.window_gone_process_runs) {
        return {StateKind::Launching,
                fmt::format("the game's window is gone and the process that showed it runs: closed as hung if the "
                            "window is not back within {}",
                            format_secs(kHungAfter))};
    }
    if (maybe && !look.game_pids.empty()) {
        return {StateKind::Launching, "the game's processes run, its window is not up yet"};
    }
    if (maybe) return {StateKind::Launching, "a process named like the game cannot be read: maybe the game"};
    if (state.launch && state.launch->loader_gone_at) {
        return {StateKind::Launching,
                fmt::format("the launched loader is gone with nothing of the game after it: its handover is waited "
                            "for, up to {} for the game's process, then a failed start",
                            format_secs(kHandoverWait))};
    }
    if (!state.launch) return {StateKind::Waiting, "the game is not running; the next launch is not due yet"};
    return {StateKind::Launching, "launched; its process not seen yet"};
}

void write_summary(SupervisorState& state, Instant now, const TickSnapshot& look, HelperLog& log) {
    if (state.summary_at > now || now - state.summary_at < kSummaryEvery) return;
    state.summary_at = now;
    auto without = !look.game_window && !look.game_pids.empty()
                       ? fmt::format(" without the game's window, {}", describe_game_windows(look.other_windows))
                       : std::string();
    helper_log(log, LogLevel::Info,
               fmt::format("summary: {} for {}; game pids {}{}; this session {} launch(es), {} failed start(s) in a "
                           "row; failed-launch mark {}; focus returned {} time(s) via SetForegroundWindow, {} via an "
                           "unassigned key and SetForegroundWindow, {} via UI Automation, refused {}; the game raised "
                           "above windows over it {} time(s), made always on top {} time(s), refused {} (since the "
                           "helper started)",
                           helper_state_text(state.state), format_secs(span(state.state_since, now)),
                           pid_list_text(look.game_pids), without, state.launches, state.failed_starts,
                           mark_is_set(state.failed_launch_mark) ? "set" : "not set", state.focus_set_foreground,
                           state.focus_key_and_set_foreground, state.focus_uia, state.focus_refused, state.raises,
                           state.made_topmost, state.raise_failures));
}

}  // namespace

void supervisor_tick(SupervisorState& state, Instant now, AllowReading reading, HelperContext& context,
                     HelperLog& log) {
    auto& seams = context.seams;
    seams.send_owed_key_release(state, log);
    apply_allow_change(state, now, std::move(reading), log);
    if (state.setup_problem) {
        seams.place_below_front(state, now, "the helper needs its setup again", context.session_id, log);
        auto problem = *state.setup_problem;
        set_state(state, now, StateKind::NeedsSetup, problem, log);
        return;
    }
    if (!state.allowed) {
        seams.place_below_front(state, now, "the app's signal is off: the session is over", context.session_id, log);
        set_state(state, now, StateKind::Idle, "not allowed by the app: nothing is done", log);
        return;
    }
    auto child_exit = read_child(context);
    auto look = take_look(state, context);
    if (!look) {
        if (state.snapshot_failures % kFailedLookLogEvery == 0) {
            helper_log(log, LogLevel::Warn,
                       fmt::format("processes and windows not read ({}); nothing is done on such a tick (failure {} "
                                   "in a row)",
                                   look.error(), state.snapshot_failures + 1));
        }
        ++state.snapshot_failures;
        return;
    }
    look->child_exit = child_exit;
    if (state.snapshot_failures > 0) {
        helper_log(log, LogLevel::Info,
                   fmt::format("processes and windows read again after {} failed tries", state.snapshot_failures));
        state.snapshot_failures = 0;
    }
    if (!std::holds_alternative<ExitNotSeenYet>(child_exit.exit)) {
        auto* exited = std::get_if<Exited>(&child_exit.exit);
        helper_log(log, LogLevel::Info,
                   fmt::format("the process the helper started (pid {}) exited with code {}", child_exit.pid,
                               exited ? fmt::format("{}", static_cast<std::int32_t>(exited->code))
                                      : std::string("-")));
    }
    note_unreadable(state, *look, log);
    bool maybe = maybe_running(*look);
    seams.follow_game_lifetime(state, now, maybe, *look, log);
    seams.note_window_up(state, now, *look, log);
    if (maybe) {
        seams.watch_lost_window(state, now, *look, context, log);
    } else if (!state.gave_up && (!state.launch || !state.launch->loader_gone_at)) {
        decide_launch(state, now, context, log);
    }
    if (!state.allowed) {
        seams.place_below_front(state, now, "the app's signal is off: the session is over", context.session_id, log);
        set_state(state, now, StateKind::Idle, "not allowed by the app: nothing is done", log);
        return;
    }
    auto [kind, why] = state_of_tick(state, *look);
    set_state(state, now, kind, why, log);
    if (!state.setup_problem) {
        seams.run_focus_step(state, now, *look, context, log);
        if (!state.allowed) {
            seams.stand_down_signal_off(state, now, context.session_id, log);
            return;
        }
    }
    write_summary(state, now, *look, log);
}

}  // namespace halvern::game_helper
