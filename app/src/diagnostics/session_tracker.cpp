#include "app/src/diagnostics/session_tracker.hpp"

#include <algorithm>

#include "app/src/diagnostics/addresses.hpp"
#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/task.hpp"
#include "protocol/checks.hpp"

namespace halvern::app::diagnostics {

void note_session(SessionList& list, const std::string& session_id) {
    std::lock_guard lock(list.mutex);
    std::erase(list.ids, session_id);
    list.ids.push_back(session_id);
    while (list.ids.size() > kMostSessions) list.ids.erase(list.ids.begin());
}

base::rt::Awaitable<void> track_sessions(base::rt::BroadcastReceiver<core::agent::OrchestratorEvent> events,
                                         std::shared_ptr<SessionList> list) {
    using Event = core::agent::OrchestratorEvent;
    for (;;) {
        auto event = co_await events.recv();
        if (!event) {
            if (event.error().why == base::rt::RecvError::lagged) {
                HLOG_DEBUG(kReportTarget, "diagnostics: agent events missed; a session may be missing from a report",
                           {"missed", event.error().lost});
                continue;
            }
            HLOG_DEBUG(kReportTarget, "diagnostics: the agent's events ended; sessions are no longer tracked");
            co_return;
        }
        if (const auto* started = std::get_if<Event::SessionStarted>(&event->v)) {
            note_session(*list, started->session_id);
        } else if (const auto* ended = std::get_if<Event::SessionEnded>(&event->v)) {
            note_session(*list, ended->session_id);
        }
    }
}

void spawn_session_tracker(const base::rt::Executor& executor,
                           base::rt::BroadcastReceiver<core::agent::OrchestratorEvent> events,
                           std::shared_ptr<SessionList> list) {
    (void)base::rt::spawn(executor, "halvern-session-tracker", track_sessions(std::move(events), std::move(list)));
}

std::vector<std::string> tracked_session_ids(core::agent::SharedStatus& status) {
    std::lock_guard lock(status.mutex);
    std::vector<std::string> ids;
    ids.reserve(status.status.live_sessions.size());
    for (const auto& row : status.status.live_sessions) ids.push_back(row.session_id);
    return ids;
}

std::vector<std::string> session_ids_for_report(const std::optional<std::string>& asked,
                                                const std::vector<std::string>& live,
                                                const std::vector<std::string>& recent) {
    std::vector<std::string> out;
    auto consider = [&](const std::string& id) {
        if (out.size() >= kMostSessions) return false;
        if (!protocol::is_device_id(id)) {
            HLOG_DEBUG(kReportTarget, "diagnostics: a session id that is not a UUID, left out", {"id", id});
        } else if (std::find(out.begin(), out.end(), id) == out.end()) {
            out.push_back(id);
        }
        return true;
    };
    if (asked && !consider(*asked)) return out;
    for (const auto& id : live) {
        if (!consider(id)) return out;
    }
    for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
        if (!consider(*it)) return out;
    }
    return out;
}

std::uint32_t count_by_kind(LimiterRecord& record, upload::AutoTrigger trigger) {
    auto& count = record.skipped[std::string(upload::trigger_name(trigger))];
    if (count != UINT32_MAX) ++count;
    return count;
}

void push_sent_mark(LimiterRecord& record, upload::AutoTrigger trigger, std::uint64_t at) {
    record.sent.push_back(Mark{std::string(upload::trigger_name(trigger)), at});
}

bool reason_is_kind(std::string_view reason) {
    static constexpr std::string_view kFailures[] = {"peer_error",    "ice_timeout",    "capture_lost",
                                                     "capture_error", "encoder_error",  "internal_error",
                                                     "ice_restart_failed"};
    return std::find(std::begin(kFailures), std::end(kFailures), reason) != std::end(kFailures);
}

}  // namespace halvern::app::diagnostics
