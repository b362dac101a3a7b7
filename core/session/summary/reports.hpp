#pragma once
// A session's `session_stats` reports: the first at its start, periodic
// ones, the re-announcement after a reconnect and the final one at its end.
// They are made one at a time under the session's report lock, each with the
// summary block when the block passes the contract's checks, and none once
// the final report went.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/runtime/channel.hpp"
#include "base/time.hpp"
#include "core/session/summary/summary.hpp"
#include "transport/signaling/messages/agent_message.hpp"

namespace halvern::core::summary {

// What a report reads beside the summary, under the report lock: the
// report's other stats (its `summary` left empty), the pipeline's counters
// and the facts the block carries as they are.
struct ReportReading {
    transport::signaling::SessionStats stats;
    std::shared_ptr<const encode::PipelineCounters> counters;
    SessionFacts facts;
};

class SessionReports {
public:
    SessionReports(std::string session_id, std::shared_ptr<SummaryState> summary,
                   base::rt::Sender<transport::signaling::AgentToServer> outbox)
        : session_id_(std::move(session_id)), summary_(std::move(summary)), outbox_(std::move(outbox)) {}

    enum class Made : std::uint8_t {
        queued,         // the report is on its way to the backend
        not_queued,     // made, but the way to the backend has ended
        after_final,    // the final report was made before: nothing made
    };
    // Makes one report; `read` is called only when a report is made.
    Made build_session_summary(base::Instant now, bool final_report, const std::function<ReportReading()>& read);

    [[nodiscard]] bool final_made() const;

private:
    std::string session_id_;
    std::shared_ptr<SummaryState> summary_;
    base::rt::Sender<transport::signaling::AgentToServer> outbox_;
    mutable std::mutex report_lock_;
    bool final_made_ = false;
};

}  // namespace halvern::core::summary
