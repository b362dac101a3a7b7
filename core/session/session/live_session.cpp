#include "core/session/session/live_session.hpp"

#include "base/log/log.hpp"
#include "core/session/session/start.hpp"
#include "core/session/session/tracked_job.hpp"

namespace halvern::core::session {

void LiveDriverSession::mark_input_refused(std::string_view why) { input_session::mark_input_refused(*input_, why); }

agent::ReportOutcome LiveDriverSession::final_report(const agent::Outbox&, std::string_view session) {
    // The report handle holds the session's own way to the relay.
    const agent::ReportOutcome outcome = reports_.build(offload_.clock().now(), true);
    HLOG_DEBUG(kTarget, "final session report", {"session", session}, {"outcome", agent::report_outcome_text(outcome)});
    return outcome;
}

agent::ReportOutcome LiveDriverSession::stats_report(const agent::Outbox&, std::string_view session) {
    const agent::ReportOutcome outcome = reports_.build(offload_.clock().now(), false);
    HLOG_DEBUG(kTarget, "session report", {"session", session}, {"outcome", agent::report_outcome_text(outcome)});
    return outcome;
}

namespace {

bool end_session_input(const std::shared_ptr<input_reach::InputEndSlot>& input_end, input_session::InputSession& input) {
    if (input_end) {
        if (auto closed_here = input_end->report()) return *closed_here;
    }
    // Another road took the record, or the session has none: the gate still
    // closes here, so the job never ends with the input open.
    return offload::close_session_input(input);
}

}  // namespace

std::function<bool()> LiveDriverSession::input_end_body() const {
    return [input = input_, slot = input_end_] { return end_session_input(slot, *input); };
}

agent::TeardownEntry LiveDriverSession::start_input_end(std::string_view session) {
    return run_tracked_job(offload_, std::string(session), "input-end", "-",
                           [body = input_end_body()] { (void)body(); });
}

void LiveDriverSession::start_capture_stop(std::string_view session, agent::RunningTeardowns& jobs) {
    auto cell = capturer_;
    base::rt::Timers* timers = &offload_.clock();
    std::string id(session);
    agent::prune_ended_sessions(jobs, run_tracked_job(offload_, id, "capture-stop", "-", [cell, id, timers] {
                                    offload::stop_session_capture_job(id, *cell, *timers);
                                }));
}

}  // namespace halvern::core::session
