#pragma once
// The judgement of the orchestrator's end on the thread `halvern-supervise`:
// nothing while the app leaves; otherwise the dead orchestrator's leftovers
// cleaned up (the link marked down, the session list emptied, held input
// released, a pause kept for the next start), then the exit handed to the
// update's watchdog, a relaunch (at most three within any hour, recorded
// before the new process starts), or the app left up with no link.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/src/supervision/supervise/orchestrator_end.hpp"
#include "base/error.hpp"
#include "core/orchestrator/agent/settings_save.hpp"
#include "platform/files.hpp"

namespace halvern::app::supervise {

struct SuperviseOutcome {
    struct Leaving {
        std::string why;
    };
    struct ToWatchdog {};
    struct StaysDown {
        std::string why;
    };
    struct Relaunched {
        std::uint32_t pid = 0;
    };
    std::variant<Leaving, ToWatchdog, StaysDown, Relaunched> v;
};
// `Leaving("why")`, `ToWatchdog`, `StaysDown("why")`, `Relaunched(1234)`.
[[nodiscard]] std::string outcome_text(const SuperviseOutcome& outcome);

// What the judgement reaches; empty members are the process's own.
struct JudgeSeams {
    std::function<std::optional<std::string_view>()> leaving_reason;
    std::function<void(std::string_view why)> ended_for_update_apply;
    std::function<void(SuperviseContext&)> release_all;
    std::function<core::agent::PauseKept(SuperviseContext&)> keep_pause;
    std::function<bool()> on_probation;
    std::function<bool()> watchdog_is_running;
    std::function<base::Result<std::filesystem::path>()> data_dir;
    std::function<std::uint64_t()> now_unix_ms;
    std::function<bool(SuperviseContext&)> relaunch_hidden;
    std::function<std::expected<std::uint32_t, std::string>(bool hidden, bool paused)> relaunch_self;
    std::function<void(const OrchestratorEnd&)> record_end;
    std::function<void(SuperviseContext&, std::string_view why)> start_exit_fallback;
    platform::FileSystem* files = nullptr;
    std::chrono::milliseconds release_wait{3000};
};

[[nodiscard]] SuperviseOutcome judge_orchestrator_end(SuperviseContext& context, const OrchestratorEnd& end,
                                                      const JudgeSeams& seams = {});

// Releases every key and button on a thread of its own, waiting at most
// `wait` for it; a release that hangs is left on its thread.
void release_held_input(SuperviseContext& context, std::chrono::milliseconds wait);

}  // namespace halvern::app::supervise
