#include "game-helper/supervisor/allow_signal.hpp"

#include <fmt/format.h>

#include "base/overload.hpp"
#include "game-helper/supervisor/supervisor.hpp"
#include "platform/named_event.hpp"

namespace halvern::game_helper {

namespace {

std::shared_ptr<platform::NamedEvents>& allow_source() {
    static std::shared_ptr<platform::NamedEvents> source;
    return source;
}

// A gap between two set readings over this may have hidden the short reset
// by which the agent ends one session and begins the next.
constexpr Duration kSlowTickLimit = std::chrono::milliseconds(2500);

std::string phase_text(const ClosePhase& phase) {
    return std::visit(base::Overload{
                          [](const WmCloseSent&) { return std::string("after WM_CLOSE"); },
                          [](const Terminated&) { return std::string("after TerminateProcess"); },
                          [](const CloseRefused&) { return std::string("after Windows refused to close it"); },
                      },
                      phase);
}

std::string closing_values(const HungClosing& closing, Instant now) {
    return fmt::format("{}, begun {} ago; pids {}", phase_text(closing.phase), format_secs(span(closing.began_at, now)),
                       pid_list_text(closing.pids));
}

void still_on(SupervisorState& state, Instant now, HelperLog& log) {
    if (!state.signal_read_at || span(*state.signal_read_at, now) <= kSlowTickLimit) return;
    auto gap = format_secs(span(*state.signal_read_at, now));
    std::vector<std::string> notes;
    if (state.hung_closing) {
        notes.push_back(fmt::format(
            "the closing of the hung game is dropped ({}) — counted again from its window",
            closing_values(*state.hung_closing, now)));
        state.hung_closing.reset();
    }
    if (state.window_gone_since && state.window_gone_process_runs) {
        notes.push_back(fmt::format("the count for the game's lost window starts over (it was at {})",
                                    format_secs(span(*state.window_gone_since, now))));
        state.window_gone_since.reset();
    }
    if (notes.empty()) {
        helper_log(log, LogLevel::Debug,
                   fmt::format("the app's signal was not read for {} (over {}: a slow tick); no count toward "
                               "closing the game runs",
                               gap, "2.5 s"));
        return;
    }
    state.dirty = true;
    helper_log(log, LogLevel::Info,
               fmt::format("the app's signal was not read for {} (over {}: a slow tick) — the app may have ended a "
                           "session and begun another meanwhile: {}",
                           gap, "2.5 s", fmt::join(notes, "; ")));
}

void gone_off(SupervisorState& state, Instant now, HelperLog& log) {
    helper_log(log, LogLevel::Info, "not allowed any more: nothing is done, the game is left as it is");
    if (state.hung_closing) {
        helper_log(log, LogLevel::Info,
                   fmt::format("the closing of the hung game stops with it ({})",
                               closing_values(*state.hung_closing, now)));
        state.hung_closing.reset();
    }
    auto gone_since = std::exchange(state.window_gone_since, std::nullopt);
    if (gone_since && state.window_gone_process_runs) {
        helper_log(log, LogLevel::Info,
                   fmt::format("the count for the game's lost window stops with it, at {}",
                               format_secs(span(*gone_since, now))));
    }
    if (state.launch && state.launch->loader_gone_at) {
        helper_log(log, LogLevel::Info,
                   fmt::format("the wait for the handover of the launched loader (pid {}, {}) pauses with it, {} "
                               "after its loader went: a next session goes on with it, counted from then",
                               state.launch->pid, launch_exit_text(state.launch->exit),
                               format_secs(span(*state.launch->loader_gone_at, now))));
    }
    state.focus_left_alone_text.reset();
}

void gone_on(SupervisorState& state, Instant now, HelperLog& log) {
    auto had_failed_starts = state.failed_starts;
    auto had_given_up = state.gave_up;
    if (state.window_owner_pid && state.window_gone_first_at) {
        helper_log(log, LogLevel::Debug,
                   fmt::format("the window of pid {} has been gone {} (as far as the helper saw); the count toward "
                               "closing it starts over: a new session — someone at the PC may be at it",
                               *state.window_owner_pid, format_secs(span(*state.window_gone_first_at, now))));
    }
    auto launch = std::exchange(state.launch, std::nullopt);
    if (launch && !launch->window_was_up && !had_given_up) {
        helper_log(log, LogLevel::Info,
                   fmt::format("the helper's launch of pid {}, {} ago, has not shown the game's window: kept for "
                               "this session while its processes (pids {}) run, its counts going on from the "
                               "launch; never a failed start",
                               launch->pid, format_secs(span(launch->launched_at, now)),
                               pid_list_text(launch->pids)));
        launch->window_was_up = false;
        launch->from_earlier_session = true;
        state.launch = std::move(launch);
    }
    state.focus_refused_front.reset();
    state.focus_next_try_at.reset();
    state.focus_refused_tries = 0;
    state.give_up_reason.clear();
    state.new_loaders.clear();
    state.over_game_text.reset();
    state.raise_next_at.reset();
    state.raises_in_a_row = 0;
    state.hung_closing.reset();
    state.last_launch_at.reset();
    state.game_gone_at.reset();
    state.window_gone_since.reset();
    state.new_loaders_seen_at.reset();
    state.window_up_since.reset();
    state.failed_starts = 0;
    state.launches = 0;
    state.gave_up = false;
    state.next_launch_logged = false;
    state.summary_at = now;
    std::string_view first = had_given_up             ? "; the last session's give-up is over"
                             : had_failed_starts != 0 ? "; the last session's failed starts are forgotten"
                                                      : "";
    std::string_view second =
        mark_is_set(state.failed_launch_mark) ? "; the failed-launch mark stays until the game runs a minute with its window"
                                              : "";
    helper_log(log, LogLevel::Info,
               fmt::format("allowed: the game is launched if it is not running, and brought back to the front{}{}",
                           first, second));
}

}  // namespace

std::string describe_allow_reading(const AllowReading& reading) {
    return std::visit(base::Overload{
                          [](const AllowSet&) { return std::string("set (a session is live)"); },
                          [](const AllowNotSet&) {
                              return std::string("not set (no session, or the settings do not allow it)");
                          },
                          [](const AllowAbsent&) { return std::string("absent (the app is not running)"); },
                          [](const AllowUnreadable& u) { return fmt::format("unreadable ({})", u.text); },
                      },
                      reading);
}

void use_allow_signal_source(std::shared_ptr<platform::NamedEvents> events) { allow_source() = std::move(events); }

AllowReading read_allow_signal() {
    auto& source = allow_source();
    if (!source) return AllowAbsent{};
    auto tested = source->test(kAllowEventName);
    if (!tested) return AllowUnreadable{std::move(tested.error())};
    if (!*tested) return AllowAbsent{};
    if (**tested) return AllowSet{};
    return AllowNotSet{};
}

void apply_allow_change(SupervisorState& state, Instant now, AllowReading reading, HelperLog& log) {
    if (!state.signal_last || *state.signal_last != reading) {
        helper_log(log, LogLevel::Info,
                   fmt::format("the app's signal: {} (was {})", describe_allow_reading(reading),
                               state.signal_last ? describe_allow_reading(*state.signal_last) : "not read yet"));
        state.signal_last = reading;
    }
    bool now_set = is_set(reading);
    bool was_set = state.allowed;
    if (now_set && was_set) still_on(state, now, log);
    else if (was_set) gone_off(state, now, log);
    else if (now_set) gone_on(state, now, log);
    state.allowed = now_set;
    state.signal_read_at = now_set ? std::optional<Instant>(now) : std::nullopt;
}

bool recheck_allow_signal(SupervisorState& state, Instant now, std::string_view action, HelperLog& log) {
    auto reading = read_allow_signal();
    auto clock = log.clock ? log.clock : &base::system_clock();
    auto since = format_secs(span(now, clock->now()));
    if (is_set(reading)) {
        helper_log(log, LogLevel::Debug,
                   fmt::format("the app's signal read again before {}: still set ({} after the tick's read)", action,
                               since));
        return true;
    }
    helper_log(log, LogLevel::Info,
               fmt::format("the app's signal went off during this tick (read {} ago): {} not done", since, action));
    apply_allow_change(state, now, std::move(reading), log);
    return false;
}

}  // namespace halvern::game_helper
