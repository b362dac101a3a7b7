/*
 * Sends a session's running reports on a timer and tells the session log when that stops. The loop
 * wakes on an interval, checks the shared ending flag, then has the handle build a report, whose
 * outcome decides between another round and the end of the task. A guard object in the coroutine's
 * frame reports the tail as done however the loop is left.
 */
#include "core/session/session/telemetry.hpp"

#include "base/log/log.hpp"
#include "base/runtime/interval.hpp"
#include "base/runtime/task.hpp"
#include "core/session/session/start.hpp"

namespace halvern::core::session {

agent::ReportOutcome ReportHandle::build(base::Instant now, bool final_report) const {
    switch (reports->build_session_summary(now, final_report, read)) {
        case summary::SessionReports::Made::queued: return agent::ReportOutcome::Sent;
        case summary::SessionReports::Made::after_final: return agent::ReportOutcome::AfterFinal;
        // Leaves the switch for the return below, so a report that could not be queued reads as a
        // lost outbox and ends the telemetry loop.
        case summary::SessionReports::Made::not_queued: break;
    }
    return agent::ReportOutcome::OutboxGone;
}

namespace {

// Tells the session log that the task stopped, also when its frame is
// dropped unfinished.
struct TailDone {
    TailDone(std::shared_ptr<agent::SessionLogHooks> h, const std::string& s) : hooks(std::move(h)), session(s) {}
    std::shared_ptr<agent::SessionLogHooks> hooks;
    // Refers to the coroutine's own parameter, which lives in its frame and is destroyed after
    // this local, so the name is still valid in the destructor.
    const std::string& session;
    TailDone(const TailDone&) = delete;
    TailDone& operator=(const TailDone&) = delete;
    ~TailDone() {
        if (hooks) hooks->session_log_tail_done(session);
    }
};

}  // namespace

base::rt::Awaitable<void> run_telemetry(std::string session, ReportHandle reports,
                                        std::shared_ptr<std::atomic<bool>> ending, base::rt::Timers& timers,
                                        std::shared_ptr<agent::SessionLogHooks> session_log) {
    TailDone tail(std::move(session_log), session);
    base::rt::Interval every(timers, kReportEvery, timers.now() + kFirstReport);
    HLOG_DEBUG(kTarget, "telemetry: reports scheduled", {"session", session},
               {"first_ms", base::to_ms(kFirstReport)}, {"every_ms", base::to_ms(kReportEvery)});
    std::uint64_t sent = 0;
    for (;;) {
        co_await every.tick();
        // A late tick delays the next one instead of bunching them.
        every.reset();
        // The flag is read after the wait, so an ended session is noticed at the next tick rather
        // than at once, and no further report is built for it.
        if (ending->load(std::memory_order_acquire)) {
            HLOG_DEBUG(kTarget, "telemetry stopped: the session ended", {"session", session}, {"sent", sent});
            co_return;
        }
        switch (reports.build(timers.now(), false)) {
            case agent::ReportOutcome::Sent:
                ++sent;
                HLOG_TRACE(kTarget, "telemetry: report sent", {"session", session}, {"n", sent});
                break;
            case agent::ReportOutcome::AfterFinal:
                HLOG_DEBUG(kTarget, "telemetry stopped: the session's final report went out", {"session", session},
                           {"sent", sent});
                co_return;
            case agent::ReportOutcome::OutboxGone:
                HLOG_DEBUG(kTarget, "telemetry stopped: the signaling relay is gone (the agent is stopping)",
                           {"session", session}, {"sent", sent});
                co_return;
        }
    }
}

}  // namespace halvern::core::session
