#pragma once
// A live session's periodic reports to the backend: the first 5 s after the
// task starts, then every 15 s, until the session ends, its final report
// has gone out or the signalling relay is gone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/runtime/async_fwd.hpp"
#include "base/runtime/timers.hpp"
#include "core/orchestrator/agent/neighbours.hpp"
#include "core/session/summary/reports.hpp"

namespace halvern::core::session {

inline constexpr base::Duration kFirstReport = std::chrono::seconds(5);
inline constexpr base::Duration kReportEvery = std::chrono::seconds(15);

// The session's reports and what each reads when it is made; shared by the
// telemetry task and the orchestrator's handle on the live session.
struct ReportHandle {
    std::shared_ptr<summary::SessionReports> reports;
    std::function<summary::ReportReading()> read;

    // One report, the final one with `final_report`.
    [[nodiscard]] agent::ReportOutcome build(base::Instant now, bool final_report) const;
};

// The session's last task: when it stops, however it stops, the session
// log hears that the session's tail is done (`session_log` may be absent).
[[nodiscard]] base::rt::Awaitable<void> run_telemetry(std::string session, ReportHandle reports,
                                                      std::shared_ptr<std::atomic<bool>> ending,
                                                      base::rt::Timers& timers,
                                                      std::shared_ptr<agent::SessionLogHooks> session_log = nullptr);

}  // namespace halvern::core::session
