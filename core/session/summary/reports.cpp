#include "core/session/summary/reports.hpp"

#include "core/orchestrator/relay/relay.hpp"

namespace halvern::core::summary {

namespace signaling = transport::signaling;

SessionReports::Made SessionReports::build_session_summary(base::Instant now, bool final_report,
                                                           const std::function<ReportReading()>& read) {
    std::lock_guard lock(report_lock_);
    if (final_made_) return Made::after_final;
    ReportReading reading = read();
    static const encode::PipelineCounters kNoCounters{};
    reading.stats.summary =
        summary_->build_block(now, reading.counters ? *reading.counters : kNoCounters, reading.facts, final_report);
    signaling::AgentToServer message{
        signaling::AgentToServer::SessionStats{session_id_, std::move(reading.stats), final_report}};
    // The final report counts as made even when its way has ended: a later
    // call must not make a second final one.
    if (final_report) final_made_ = true;
    return relay::send_or_hold(outbox_, std::move(message)) ? Made::queued : Made::not_queued;
}

bool SessionReports::final_made() const {
    std::lock_guard lock(report_lock_);
    return final_made_;
}

}  // namespace halvern::core::summary
