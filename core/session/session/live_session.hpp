#pragma once
// The session driver's part of one live session, as the orchestrator ends
// it: its input's refusal, its final report, and the input end and capture
// stop on threads of their own. The input's end reports the session's input
// reach account once, whichever road ends it first.

#include <memory>
#include <string>

#include "core/orchestrator/agent/neighbours.hpp"
#include "core/orchestrator/offload/book.hpp"
#include "core/session/input_reach/input_reach.hpp"
#include "core/session/input_session/input_session.hpp"
#include "core/session/session/telemetry.hpp"
#include "core/session/teardown/teardown.hpp"

namespace halvern::core::session {

class LiveDriverSession final : public agent::DriverSession {
public:
    LiveDriverSession(input_session::SharedInputSession input, offload::SharedCapturerCell capturer,
                      ReportHandle reports, std::shared_ptr<std::atomic<bool>> ending, offload::Offload offload,
                      std::shared_ptr<input_reach::InputEndSlot> input_end = nullptr)
        : input_(std::move(input)),
          capturer_(std::move(capturer)),
          reports_(std::move(reports)),
          ending_(std::move(ending)),
          offload_(std::move(offload)),
          input_end_(std::move(input_end)) {}

    void mark_input_refused(std::string_view why) override;
    agent::ReportOutcome final_report(const agent::Outbox& outbox, std::string_view session) override;
    agent::ReportOutcome stats_report(const agent::Outbox& outbox, std::string_view session) override;
    agent::TeardownEntry start_input_end(std::string_view session) override;
    void start_capture_stop(std::string_view session, agent::RunningTeardowns& jobs) override;

    [[nodiscard]] const input_session::SharedInputSession& input() const { return input_; }
    [[nodiscard]] const offload::SharedCapturerCell& capturer() const { return capturer_; }
    [[nodiscard]] const ReportHandle& reports() const { return reports_; }
    [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& ending() const { return ending_; }
    // The input-end job's body: the record's report when its slot still
    // holds it, else the gate's close (the injector's session is ended by
    // whichever call closed the gate); whether this call closed it. Also
    // the body of the job for a session left live when the orchestrator goes.
    [[nodiscard]] std::function<bool()> input_end_body() const;

private:
    input_session::SharedInputSession input_;
    offload::SharedCapturerCell capturer_;
    ReportHandle reports_;
    std::shared_ptr<std::atomic<bool>> ending_;
    offload::Offload offload_;
    std::shared_ptr<input_reach::InputEndSlot> input_end_;
};


}  // namespace halvern::core::session
