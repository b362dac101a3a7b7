#pragma once
// The automatic reports task: one per process, for the whole run. It alone
// owns its state and meets the rest through three channels: the agent's
// events (64 kept for it), the stall notes (16) and its uploads' outcomes
// (4). Its blocking steps (the limits' record, packing) run on the
// blocking pool one at a time, each with a deadline, while it waits.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/src/diagnostics/auto/events.hpp"
#include "app/src/diagnostics/auto/notes/stall_notes.hpp"
#include "app/src/diagnostics/auto/send_step.hpp"
#include "app/src/diagnostics/auto/state.hpp"
#include "app/src/diagnostics/gather.hpp"
#include "base/error.hpp"
#include "base/runtime/async_fwd.hpp"
#include "base/runtime/broadcast.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/stop.hpp"
#include "base/runtime/task.hpp"
#include "core/orchestrator/agent/events.hpp"

namespace halvern::platform {
class FileSystem;
}

namespace halvern::app::diagnostics::auto_reports {

// What a waiting report is packed from.
struct PackJob {
    WaitingReport report;
    std::map<std::string, std::uint32_t> skipped;  // the record's counts as packing begins
    std::optional<std::string> failed_session;
    std::optional<StartMark> start_mark;  // for a report that holds a crash
    std::uint64_t now_ms = 0;
    std::uint64_t event_ms = 0;
};

// Where system.log stood at this run's start: none when not noted.
struct StartNote {
    std::optional<StartMark> mark;
    std::optional<std::string> error;  // it could not be read
};

// The world around the task; tests give their own.
struct AutoReportsEnv {
    const base::Clock* clock = nullptr;  // tick: since boot; awake: monotonic; wall
    base::rt::BlockingPool* pool = nullptr;
    base::rt::Timers* timers = nullptr;
    platform::FileSystem* files = nullptr;
    std::function<base::Result<std::filesystem::path>()> record_path;
    std::function<std::uint64_t()> log_generation;
    std::function<bool()> log_on;
    std::optional<StartNote> start_note;
    // Runs on the blocking pool: the packed report with its prepared upload
    // (id, trigger, opened_at, generation are the caller's), or why not.
    std::function<std::expected<upload::PreparedUpload, std::string>(const PackJob&)> pack;
    // Starts the send step beside the task; how to stop it.
    std::function<base::rt::StopRequest(AutoUploadJob, OutcomeGuard)> send;
};

base::rt::Awaitable<void> run_auto_reports(std::shared_ptr<AutoReportsEnv> env, std::optional<LastExit> last_exit,
                                           std::optional<bool> pc_restarted,
                                           base::rt::BroadcastReceiver<core::agent::OrchestratorEvent> events,
                                           base::rt::Receiver<StallNote> notes);

// Makes the stall-note channel, puts its sender in the process-wide slot
// and starts the task; a second call in a process starts nothing.
void spawn_auto_reports(const base::rt::Executor& executor, std::shared_ptr<AutoReportsEnv> env,
                        std::optional<LastExit> last_exit, std::optional<bool> pc_restarted,
                        base::rt::BroadcastReceiver<core::agent::OrchestratorEvent> events);

}  // namespace halvern::app::diagnostics::auto_reports
