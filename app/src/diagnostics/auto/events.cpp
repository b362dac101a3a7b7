#include "app/src/diagnostics/auto/events.hpp"

#include <fmt/format.h>

#include "app/src/diagnostics/auto/limits_record.hpp"
#include "app/src/diagnostics/auto/queue.hpp"
#include "app/src/diagnostics/session_tracker.hpp"
#include "base/log/log.hpp"

namespace halvern::app::diagnostics::auto_reports {
namespace {

using core::run_state::ExitKind;

std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::string_view exit_name(ExitKind kind) {
    switch (kind) {
        case ExitKind::AppExit: return "AppExit";
        case ExitKind::UpdateExit: return "UpdateExit";
        case ExitKind::Panic: return "Panic";
        case ExitKind::Crash: return "Crash";
        case ExitKind::OsShutdown: return "OsShutdown";
        case ExitKind::Unknown: return "Unknown";
    }
    return "Unknown";
}

std::string optional_bool_text(std::optional<bool> b) { return b ? fmt::format("Some({})", *b) : "None"; }

}  // namespace

std::string last_exit_text(const std::optional<LastExit>& exit) {
    return exit ? fmt::format("Some({})", exit_name(exit->kind)) : "None";
}

std::optional<Trigger> crash_trigger(const std::optional<LastExit>& exit, std::optional<bool> pc_restarted,
                                     std::uint64_t wall_now) {
    std::string_view detail;
    if (exit && exit->kind == ExitKind::Panic) {
        detail = "panic";
    } else if (exit && exit->kind == ExitKind::Crash) {
        if (pc_restarted == true) {
            HLOG_DEBUG(kAutoTarget,
                       "diagnostics: auto: the previous run ended unmarked and Windows started since: the PC went down, "
                       "not the app; no crash report",
                       {"at", optional_ms_text(exit->at)});
        } else {
            detail = "crash";
        }
    }
    if (detail.empty()) {
        HLOG_DEBUG(kAutoTarget, "diagnostics: auto: no crash report for how the previous run ended",
                   {"last_exit", last_exit_text(exit)}, {"pc_restarted", optional_bool_text(pc_restarted)});
        return std::nullopt;
    }
    const std::uint64_t at = exit->at && *exit->at != 0 ? *exit->at : wall_now;
    return make_trigger(TriggerKind::Crash, at, detail, std::nullopt);
}

std::string outage_text(const OutageJudgement& judgement) {
    struct Text {
        std::string operator()(const outage::FirstConnect&) const { return "FirstConnect"; }
        std::string operator()(const outage::NoneSeen&) const { return "NoneSeen"; }
        std::string operator()(const outage::Short& s) const { return fmt::format("Short {{ ms: {} }}", s.ms); }
        std::string operator()(const outage::Slept& s) const {
            return fmt::format("Slept {{ ms: {}, slept_ms: {} }}", s.ms, s.slept_ms);
        }
        std::string operator()(const outage::Refused& s) const { return fmt::format("Refused {{ ms: {} }}", s.ms); }
        std::string operator()(const outage::Long& s) const { return fmt::format("Long {{ ms: {} }}", s.ms); }
    };
    return std::visit(Text{}, judgement);
}

void link_down(AutoReportsState& state, std::uint64_t tick_now, std::uint64_t awake_now, bool refused) {
    state.connected = false;
    if (state.link_was_up && !state.outage_start) state.outage_start = ClockPair{tick_now, awake_now};
    const std::uint64_t pending = state.queue.size();
    if (refused) {
        state.refused = true;
        HLOG_DEBUG(kAutoTarget,
                   "diagnostics: auto: the server refused the agent; reports wait, and this outage is not reported as "
                   "offline",
                   {"pending", pending});
    } else {
        HLOG_DEBUG(kAutoTarget, "diagnostics: auto: the link to the server is down; reports wait, the outage is timed",
                   {"pending", pending});
    }
}

OutageJudgement link_up(AutoReportsState& state, std::uint64_t tick_now, std::uint64_t awake_now) {
    state.connected = true;
    OutageJudgement judgement = outage::NoneSeen{};
    if (!state.link_was_up) {
        judgement = outage::FirstConnect{};
        state.outage_start.reset();
    } else if (state.outage_start) {
        const ClockPair start = *state.outage_start;
        state.outage_start.reset();
        const std::uint64_t total = minus(tick_now, start.tick);
        const std::uint64_t awake = std::min(total, minus(awake_now, start.awake));
        const std::uint64_t slept = total - awake;
        if (state.refused) {
            judgement = outage::Refused{awake};
        } else if (awake >= kOutageMinMs) {
            judgement = outage::Long{awake};
        } else if (slept < kSleepToleranceMs) {
            judgement = outage::Short{awake};
        } else {
            judgement = outage::Slept{total, slept};
        }
    }
    state.link_was_up = true;
    state.refused = false;
    HLOG_DEBUG(kAutoTarget, "diagnostics: auto: connected to the server; the outage judged on its awake time",
               {"outage", outage_text(judgement)}, {"outage_min_ms", kOutageMinMs},
               {"sleep_tolerance_ms", kSleepToleranceMs}, {"pending", static_cast<std::uint64_t>(state.queue.size())});
    return judgement;
}

std::optional<Trigger> offline_trigger(const OutageJudgement& judgement, std::uint64_t wall_now) {
    const auto* long_one = std::get_if<outage::Long>(&judgement);
    if (long_one == nullptr) return std::nullopt;
    return make_trigger(TriggerKind::Offline, wall_now, fmt::format("outage_s={}", long_one->ms / 1000), std::nullopt);
}

void session_started(AutoReportsState& state, const std::string& id, std::uint64_t tick_now, std::uint64_t awake_now) {
    std::erase_if(state.sessions, [&](const TimedSession& s) { return s.id == id; });
    if (state.sessions.size() >= kMostTimedSessions) {
        HLOG_DEBUG(kAutoTarget,
                   "diagnostics: auto: too many sessions timed; the oldest's end will be judged without the sleep in it",
                   {"session", state.sessions.front().id}, {"timed", static_cast<std::uint64_t>(kMostTimedSessions)});
        state.sessions.pop_front();
    }
    state.sessions.push_back(TimedSession{id, tick_now, awake_now});
    HLOG_DEBUG(kAutoTarget, "diagnostics: auto: a session started; a failure at its end is judged against the sleep in it",
               {"session", id}, {"timed", static_cast<std::uint64_t>(state.sessions.size())});
}

std::optional<Trigger> session_ended(AutoReportsState& state, const std::string& id, const std::string& reason,
                                     std::uint64_t tick_now, std::uint64_t awake_now, std::uint64_t wall_now) {
    std::optional<TimedSession> timed;
    if (auto it = std::find_if(state.sessions.begin(), state.sessions.end(),
                               [&](const TimedSession& s) { return s.id == id; });
        it != state.sessions.end()) {
        timed = *it;
        state.sessions.erase(it);
    }
    if (!reason_is_kind(reason)) {
        // A session whose start was never seen is most often a request the
        // PC refused before admitting it (a paused PC refuses a page's every
        // ask): the log's summary of requests not admitted counts it, so its
        // line here is kept below debug, as the refusal's own line is
        // folded into that summary.
        HLOG(timed ? log::Level::Debug : log::Level::Trace, kAutoTarget,
             "diagnostics: auto: a session ended, not a failure on this side; no report", {"session", id},
             {"reason", reason});
        return std::nullopt;
    }
    if (timed) {
        const std::uint64_t session_ms = minus(tick_now, timed->tick);
        const std::uint64_t awake = minus(awake_now, timed->awake);
        const std::uint64_t slept_ms = minus(session_ms, awake);
        const bool link_failure = reason == "peer_error" || reason == "ice_timeout" || reason == "ice_restart_failed";
        if (slept_ms >= kSleepToleranceMs && link_failure) {
            HLOG_DEBUG(kAutoTarget,
                       "diagnostics: auto: a session's link failed after the PC slept during it; the server ended it at "
                       "the sleep, so no report",
                       {"session", id}, {"reason", reason}, {"session_ms", session_ms}, {"slept_ms", slept_ms},
                       {"sleep_tolerance_ms", kSleepToleranceMs});
            return std::nullopt;
        }
        HLOG_DEBUG(kAutoTarget,
                   "diagnostics: auto: a session failed, and no sleep explains it (none in it, or not a link failure); "
                   "a failure on this side",
                   {"session", id}, {"reason", reason}, {"session_ms", session_ms}, {"slept_ms", slept_ms},
                   {"slept", slept_ms >= kSleepToleranceMs});
    } else {
        HLOG_DEBUG(kAutoTarget,
                   "diagnostics: auto: a session failed whose start was not seen (events missed, or too many timed); "
                   "judged without its sleep",
                   {"session", id}, {"reason", reason});
    }
    return make_trigger(TriggerKind::SessionFailed, wall_now, reason, id);
}

std::optional<Trigger> stall_noted(AutoReportsState& state, const std::string& side, std::uint64_t at,
                                   std::uint64_t tick_now) {
    if (auto it = state.hangs.find(side); it != state.hangs.end()) {
        HangRecord& hang = it->second;
        const std::uint64_t since_last = minus(tick_now, hang.last);
        if (since_last <= kHangGapMs) {
            hang.last = tick_now;
            if (hang.notes != std::numeric_limits<std::uint32_t>::max()) ++hang.notes;
            HLOG_DEBUG(kAutoTarget, "diagnostics: auto: the same hang noted again; one report per hang, not another",
                       {"side", side}, {"notes", hang.notes}, {"since_last_ms", since_last},
                       {"for_ms", minus(tick_now, hang.start)}, {"gap_ms", kHangGapMs});
            return std::nullopt;
        }
        HLOG_DEBUG(kAutoTarget, "diagnostics: auto: a stall note long after the side's last one; a new hang",
                   {"side", side}, {"since_last_ms", since_last}, {"last_notes", hang.notes}, {"gap_ms", kHangGapMs});
    }
    return make_trigger(TriggerKind::Stall, at, "side=" + side, std::nullopt);
}

void stall_taken(AutoReportsState& state, const std::string& side, const IntakeOutcome& outcome,
                 std::uint64_t tick_now) {
    if (outcome.kind == IntakeKind::Opened) {
        state.hangs[side] = HangRecord{tick_now, tick_now, 1};
        return;
    }
    HLOG_DEBUG(kAutoTarget,
               "diagnostics: auto: a stall note without a report; no hang recorded, so its next note may report",
               {"side", side}, {"fire", outcome.text()});
}

void events_missed(AutoReportsState& state, std::uint64_t missed) {
    HLOG_DEBUG(kAutoTarget,
               "diagnostics: auto: agent events missed; the outage now running (if any) is not timed, and a failed "
               "session may go unreported",
               {"missed", missed});
    state.outage_start.reset();
    state.refused = false;
}

std::uint64_t loop_timer(AutoReportsState& state, std::uint64_t tick_now, std::uint64_t wall_now) {
    std::uint64_t ms = state.queue.empty() ? 3'600'000 : 60'000;
    if (state.waiting) ms = std::min(ms, minus(state.waiting->deadline, tick_now));
    if (state.upload_in_flight) {
        ms = std::min<std::uint64_t>(ms, 1'000);
    } else if (state.connected && !state.off_reason) {
        prune_limits_window(state.record, wall_now);
        if (state.record.attempts.size() <= kMostAttemptsInWindow - 1 && !state.queue.empty() &&
            state.queue.front().not_before && *state.queue.front().not_before > tick_now) {
            ms = std::min(ms, *state.queue.front().not_before - tick_now);
        }
    }
    return std::max<std::uint64_t>(ms, 10);
}

}  // namespace halvern::app::diagnostics::auto_reports
