#pragma once
// The update watchdog: a second process of this program, started from the
// backup copy of the version an update replaced. It lets the old version
// go, starts the new one (or adopts one that already runs), judges it by
// its health record and then confirms the update or puts the backup back
// and starts the previous version again. One thread, blocking calls only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/updater/launch/command_line.hpp"
#include "app/src/updater/state/health.hpp"
#include "base/time.hpp"
#include "core/state/config/build_info.hpp"
#include "core/state/config/log_level.hpp"
#include "core/state/config/settings.hpp"
#include "platform/process.hpp"

namespace halvern::app::updater {

enum class RollbackReason { NoHealth, Exited, ExitedOnProbation, Hung, LaunchFailed, ExeMismatch };
// "no_health", "exited", "exited_on_probation", "hung", "launch_failed", "exe_mismatch".
[[nodiscard]] std::string_view rollback_reason_text(RollbackReason reason);

// The watch's view of the new version at one poll.
struct Observation {
    base::Duration since_launch{};
    std::optional<base::Duration> healthy_for;
    std::optional<std::optional<std::uint32_t>> exited;
    bool quit = false;
    bool beat_stale = false;
};
// "Observation { since_launch: 1.5s, healthy_for: None, exited: Some(Some(0)), quit: false, beat_stale: false }".
[[nodiscard]] std::string observation_text(const Observation& o);

// What the watchdog reaches of the machine; the real one by default, a
// manual clock and scripted processes in tests.
struct WatchdogWorld {
    const base::Clock* clock = &base::system_clock();
    std::function<void(base::Duration)> sleep;
    std::function<std::expected<platform::WaitResult, std::string>(const platform::WatchedProcess&, base::Duration)>
        wait;
    // The exit code of a process that is gone; none when there is none to read.
    std::function<std::optional<std::uint32_t>(const platform::WatchedProcess&)> exit_code;
    std::function<std::expected<void, std::string>(const platform::WatchedProcess&)> end;
    std::function<HealthRead(const fs::path& dir)> read_health;
    // The backup put back over the exe: nothing, or why not.
    std::function<std::optional<std::string>(const fs::path& backup, const fs::path& exe, std::string_view sha256)>
        restore;
    // A version started: its process id, or "start {}: {}".
    std::function<std::expected<std::uint32_t, std::string>(const fs::path& program,
                                                             const std::vector<std::string>& args,
                                                             const fs::path& folder)>
        start;
};
[[nodiscard]] WatchdogWorld real_watchdog_world();

// What the watch, the rollback and the confirmation share.
struct WatchdogContext {
    WatchdogArgs args;
    fs::path updates_dir;
    fs::path backup;
    std::string backup_sha256;
    WatchdogWorld world = real_watchdog_world();
};

inline constexpr base::Duration kPollEvery = std::chrono::milliseconds(500);
inline constexpr base::Duration kProbation = std::chrono::seconds(60);
inline constexpr base::Duration kBeatStale = std::chrono::seconds(20);
inline constexpr base::Duration kRollbackPause = std::chrono::seconds(2);
inline constexpr base::Duration kOldVersionWait = std::chrono::seconds(30);

// The watch of a started or adopted new version: an exit code.
[[nodiscard]] int watch_health(const WatchdogContext& ctx, const platform::WatchedProcess& process);
// An adopted version that was gone before it could be opened.
[[nodiscard]] int judge_gone_version(const WatchdogContext& ctx, std::uint32_t pid);
// The backup put back, a strike recorded, the previous version started: 0
// when the backup is back and a version runs, else 4.
[[nodiscard]] int roll_back(const WatchdogContext& ctx, const platform::WatchedProcess* process,
                            RollbackReason reason);
// The attempt and the failures up to the confirmed version removed.
void confirm_by_watchdog(const WatchdogContext& ctx, const Observation& o);

void wait_for_old_version(const platform::WatchedProcess& old_version);
// The same over other processes and another clock (tests script them).
void wait_for_old_version(const platform::WatchedProcess& old_version, platform::ProcessControl& processes,
                          const base::Clock& clock);
[[nodiscard]] std::expected<platform::WatchedProcess, std::string> launch_new_version(const WatchdogArgs& args,
                                                                                      std::uint32_t parent);

// How the watchdog chooses its log filter: as a normal start does.
using ChooseLogFilter = std::function<core::LogLevelChoice(const core::config::Config*, core::build_info::BuildChannel)>;

// The whole mode; the process exits with its answer.
[[nodiscard]] int run_watchdog(const WatchdogReading& options, const ChooseLogFilter& choose_filter);

}  // namespace halvern::app::updater
