/*
 * Turns session-end and power messages into calls on a set of outlets, and picks the value Windows
 * gets back. A query asks for a goodbye; WM_ENDSESSION then either ends the sessions or undoes
 * what the query did; sleep asks for a goodbye that a resume lifts. The shared mark follows the
 * session messages and does not move on sleep. Because the outlets are passed in, the same switch
 * runs over the program's functions or over a caller's own.
 */
#include "app/src/ground/system_events/procedure.hpp"

#include <fmt/format.h>

#include "app/src/ground/system_events/marks.hpp"
#include "base/log/log.hpp"
#include "core/orchestrator/agent/exit.hpp"
#include "core/orchestrator/secure_desktop/watch.hpp"
#include "core/state/records/run_state/run_state.hpp"
#include "platform/system_events.hpp"

namespace halvern::app::system_events {

namespace pse = platform::system_events;
using core::goodbye::GoodbyeReason;

namespace {

constexpr std::intptr_t kTrue = 1;
constexpr const char* kGoodbyeDone =
    "system events: goodbye done, the live sessions carry on (a shutdown asked about may be cancelled; a sleep is no "
    "exit); answering Windows";

}  // namespace

// The agent outlet asks the shared cell at each call, so an agent set after this function returned
// is still found.
ProcedureOutlets program_outlets() {
    ProcedureOutlets out;
    out.agent = [] { return agent_to_tell(); };
    out.record_shutdown_exit = [](std::string_view why) {
        core::run_state::record_exit(core::run_state::ExitKind::OsShutdown, why);
    };
    out.take_back_shutdown_exit = [](std::string_view why) { core::run_state::take_back_shutdown_exit(why); };
    out.resume_watch_after_exit_taken_back = [](std::string_view why) {
        core::secure_desktop::resume_after_exit_withdrawn(why);
    };
    out.ask_goodbye = [](core::agent::AgentControl& control, GoodbyeReason reason) {
        // A control without a goodbye gives a default outcome, so the procedure still has a name
        // to log.
        if (!control.goodbye) return core::goodbye::GoodbyeOutcome{};
        return core::goodbye::ask_goodbye(*control.goodbye, reason);
    };
    out.end_sessions_for_exit = [](core::agent::AgentControl& control) {
        return core::agent::end_sessions_for_exit(control, GoodbyeReason::Shutdown);
    };
    out.lift_goodbye = [](core::agent::AgentControl& control, std::string_view why) {
        if (control.goodbye) core::goodbye::lift_goodbye(*control.goodbye, why);
    };
    return out;
}

// Doubled braces are fmt's escape for single ones: with only the logoff bit set the text is
// "EndFlags { critical: false, logoff: true, close_app: false }".
std::string end_flags_text(std::int64_t lparam) {
    return fmt::format("EndFlags {{ critical: {}, logoff: {}, close_app: {} }}",
                       (lparam & pse::kEndSessionCritical) != 0, (lparam & pse::kEndSessionLogoff) != 0,
                       (lparam & pse::kEndSessionCloseApp) != 0);
}

// Several flags can be set at once, so the order of the tests is their rank: closing apps wins
// over a log off, and a log off over critical. The views point at string literals and never
// dangle.
std::string_view end_what(std::int64_t lparam) {
    if (lparam & pse::kEndSessionCloseApp) return "an installer or the Restart Manager closing apps";
    if (lparam & pse::kEndSessionLogoff) return "a log off";
    if (lparam & pse::kEndSessionCritical) return "a forced shutdown (critical: Windows does not wait for answers)";
    return "a shutdown or a restart";
}

// A command the channel does not take is not tried again. The procedure only logs the false and
// lifts the goodbye all the same.
bool notify_resumed_from_sleep(core::agent::AgentControl& control) {
    const bool told =
        control.commands.try_send(core::agent::AgentCommand{core::agent::AgentCommand::ResumedFromSleep{}}).has_value();
    HLOG_DEBUG("halvern_core::agent", "device keys: resumed from sleep; the nonce book starts over", {"told", told});
    return told;
}

std::intptr_t system_events_proc(const ProcedureOutlets& out, std::uint32_t message, std::uintptr_t wparam,
                                 std::int64_t lparam, std::intptr_t fallback) {
    // Looks the agent up once and gives the half a reference, so a half never meets a null agent.
    // An empty `agent` function counts as no agent, since calling an empty std::function throws.
    auto agent_half = [&](auto&& half) {
        if (core::agent::AgentControl* control = out.agent ? out.agent() : nullptr) {
            half(*control);
        } else {
            HLOG_WARN(kTarget, "system events: no agent to tell");
        }
    };
    auto& mark = windows_session_ending_mark();
    switch (message) {
        case pse::kWmQueryEndSession:
            HLOG_INFO(kTarget, "Windows: the session is about to end (WM_QUERYENDSESSION)", {"flags", end_flags_text(lparam)},
                      {"what", end_what(lparam)});
            // The exit is recorded outside the agent's half, so it is kept even with no agent.
            // This outlet may be empty; the ones used inside the halves are called unchecked, so
            // outlets that give an agent must also fill `ask_goodbye`, `end_sessions_for_exit` and
            // `lift_goodbye`.
            if (out.record_shutdown_exit) out.record_shutdown_exit("WM_QUERYENDSESSION");
            // The mark goes up before the goodbye, so code that reads it while the goodbye runs
            // already sees the session ending.
            agent_half([&](core::agent::AgentControl& control) {
                (void)mark.exchange(true);
                auto outcome = out.ask_goodbye(control, GoodbyeReason::Shutdown);
                HLOG_DEBUG(kTarget, kGoodbyeDone, {"reason", "shutdown"}, {"outcome", outcome.name()});
            });
            // Given whatever the goodbye's outcome was, because a zero here would ask Windows to
            // stop the shutdown.
            return kTrue;
        case pse::kWmEndSession:
            // A non-zero wparam means the session really ends; zero means the end that was asked
            // about will not happen.
            if (wparam != 0) {
                HLOG_INFO(kTarget, "Windows: the session is ending (WM_ENDSESSION)", {"flags", end_flags_text(lparam)},
                          {"what", end_what(lparam)});
                if (out.record_shutdown_exit) out.record_shutdown_exit("WM_ENDSESSION");
                // Sessions are ended here and not at the query, which can still be cancelled. The
                // mark is set again so that an end arriving without a query also shows.
                agent_half([&](core::agent::AgentControl& control) {
                    (void)mark.exchange(true);
                    auto outcome = out.end_sessions_for_exit(control);
                    HLOG_DEBUG(kTarget,
                               "system events: Windows ends the session: the live sessions ended, goodbye done; "
                               "answering Windows",
                               {"reason", "shutdown"}, {"outcome", outcome.name()});
                });
            } else {
                HLOG_INFO(kTarget, "Windows: the end of the session was cancelled (WM_ENDSESSION, FALSE)",
                          {"flags", end_flags_text(lparam)});
                constexpr std::string_view why = "WM_ENDSESSION FALSE: the end was cancelled";
                // The undo runs in a fixed order that the tests pin: the watch, the exit record,
                // then the mark and the goodbye. The first two need no agent.
                if (out.resume_watch_after_exit_taken_back) out.resume_watch_after_exit_taken_back(why);
                if (out.take_back_shutdown_exit) out.take_back_shutdown_exit(why);
                agent_half([&](core::agent::AgentControl& control) {
                    (void)mark.exchange(false);
                    out.lift_goodbye(control, "Windows cancelled the end of the session");
                });
            }
            return 0;
        case pse::kWmPowerBroadcast:
            if (wparam == pse::kPbtApmSuspend) {
                HLOG_INFO(kTarget, "Windows: the system is going to sleep (PBT_APMSUSPEND)");
                agent_half([&](core::agent::AgentControl& control) {
                    auto outcome = out.ask_goodbye(control, GoodbyeReason::Sleep);
                    HLOG_DEBUG(kTarget, kGoodbyeDone, {"reason", "sleep"}, {"outcome", outcome.name()});
                });
                return kTrue;
            }
            // One wake can bring both messages, the automatic one and then the other when a user
            // is present. Both take this path, so the notice and the lift can run twice for one
            // sleep.
            if (wparam == pse::kPbtApmResumeAutomatic || wparam == pse::kPbtApmResumeSuspend) {
                const bool automatic = wparam == pse::kPbtApmResumeAutomatic;
                HLOG_INFO(kTarget,
                          fmt::format("Windows: the system resumed ({})",
                                      automatic ? "PBT_APMRESUMEAUTOMATIC" : "PBT_APMRESUMESUSPEND: someone is at the PC"),
                          {"automatic", automatic});
                // The resume notice is sent before the goodbye is lifted; a caller that sees the
                // lift knows the sending was already tried.
                agent_half([&](core::agent::AgentControl& control) {
                    const bool told = notify_resumed_from_sleep(control);
                    HLOG_DEBUG(kTarget, "system events: resumed from sleep: the device keys' nonce book starts over",
                               {"told", told});
                    out.lift_goodbye(control, "the system resumed from sleep");
                });
                return kTrue;
            }
            // Other power events are left to the caller: with a fallback of 77 the answer is 77.
            return fallback;
        default: return fallback;
    }
}

}  // namespace halvern::app::system_events
