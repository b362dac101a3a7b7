#pragma once
// The sessions a report names: the one the owner picked, the live ones and
// the ones seen last, which a task following the agent's events keeps for
// the life of the process (8 at most, the newest last). And the automatic
// reports' small helpers on their limits record.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/diagnostics/limiter_record.hpp"
#include "app/src/diagnostics/records.hpp"
#include "app/src/diagnostics/upload/meta.hpp"
#include "base/runtime/async_fwd.hpp"
#include "base/runtime/broadcast.hpp"
#include "base/runtime/task.hpp"
#include "core/orchestrator/agent/events.hpp"
#include "core/orchestrator/agent/status.hpp"

namespace halvern::app::diagnostics {

inline constexpr std::size_t kMostSessions = 8;

// One started or ended session moved to the newest place.
void note_session(SessionList& list, const std::string& session_id);

base::rt::Awaitable<void> track_sessions(base::rt::BroadcastReceiver<core::agent::OrchestratorEvent> events,
                                         std::shared_ptr<SessionList> list);
void spawn_session_tracker(const base::rt::Executor& executor,
                           base::rt::BroadcastReceiver<core::agent::OrchestratorEvent> events,
                           std::shared_ptr<SessionList> list);

// The live sessions' ids, in the snapshot's order (takes its lock).
[[nodiscard]] std::vector<std::string> tracked_session_ids(core::agent::SharedStatus& status);
// The asked-for session, the live ones, then the recent ones newest first:
// UUIDs only, no two equal, at most 8. `recent` is locked by the caller.
[[nodiscard]] std::vector<std::string> session_ids_for_report(const std::optional<std::string>& asked,
                                                              const std::vector<std::string>& live,
                                                              const std::vector<std::string>& recent);

std::uint32_t count_by_kind(LimiterRecord& record, upload::AutoTrigger trigger);
void push_sent_mark(LimiterRecord& record, upload::AutoTrigger trigger, std::uint64_t at);
[[nodiscard]] bool reason_is_kind(std::string_view reason);

}  // namespace halvern::app::diagnostics
