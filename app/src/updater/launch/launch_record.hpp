#pragma once
// What the command line of a start says: how this process was started (an
// ordinary start, by the update watchdog after an update or after a
// rollback, or the watchdog itself), its flags, the process that relaunched
// it, and how the hand-over waits ended. Built once, before logging exists,
// so every problem is a note that the report logs later.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/src/updater/version/semver.hpp"

namespace halvern::app::updater {

struct Exited {
    std::chrono::milliseconds waited{0};
    friend bool operator==(const Exited&, const Exited&) = default;
};
struct NotRunning {
    friend bool operator==(const NotRunning&, const NotRunning&) = default;
};
struct TimedOut {
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
};
struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
};
using WaitOutcome = std::variant<Exited, NotRunning, TimedOut, Failed>;
// "Exited { waited: 2001ms }", "NotRunning", "TimedOut", "Failed(\"text\")".
[[nodiscard]] std::string wait_outcome_text(const WaitOutcome& outcome);

// The watchdog's target: start the new version once `parent` is gone, or
// adopt the new version already running as `pid`.
struct WatchdogLaunch {
    std::uint32_t parent = 0;
    friend bool operator==(const WatchdogLaunch&, const WatchdogLaunch&) = default;
};
struct WatchdogAdopt {
    std::uint32_t pid = 0;
    friend bool operator==(const WatchdogAdopt&, const WatchdogAdopt&) = default;
};
using WatchdogTarget = std::variant<WatchdogLaunch, WatchdogAdopt>;

inline constexpr std::uint64_t kWatchdogTimeoutDefault = 180;
inline constexpr std::uint64_t kWatchdogTimeoutMin = 30;
inline constexpr std::uint64_t kWatchdogTimeoutMax = 1800;

struct WatchdogArgs {
    std::filesystem::path exe;
    WatchdogTarget target;
    std::uint64_t timeout_s = kWatchdogTimeoutDefault;
    version::SemVer expect;
    version::SemVer from;
    bool hidden = false;
    friend bool operator==(const WatchdogArgs&, const WatchdogArgs&) = default;
};

struct NormalLaunch {
    bool hidden = false;
    friend bool operator==(const NormalLaunch&, const NormalLaunch&) = default;
};
struct AfterUpdateLaunch {
    std::uint32_t old_pid = 0;
    bool hidden = false;
    friend bool operator==(const AfterUpdateLaunch&, const AfterUpdateLaunch&) = default;
};
struct RolledBackLaunch {
    version::SemVer failed;
    bool hidden = false;
    friend bool operator==(const RolledBackLaunch&, const RolledBackLaunch&) = default;
};
struct WatchdogLaunchMode {
    WatchdogArgs args;
    friend bool operator==(const WatchdogLaunchMode&, const WatchdogLaunchMode&) = default;
};
using LaunchMode = std::variant<NormalLaunch, AfterUpdateLaunch, RolledBackLaunch, WatchdogLaunchMode>;

// "normal", "after-update", "rolled-back", "watchdog".
[[nodiscard]] std::string_view launch_mode_name(const LaunchMode& mode);
[[nodiscard]] bool launch_hidden(const LaunchMode& mode);
[[nodiscard]] inline bool is_after_update(const LaunchMode& mode) {
    return std::holds_alternative<AfterUpdateLaunch>(mode);
}
[[nodiscard]] inline bool is_ordinary_launch(const LaunchMode& mode) {
    return std::holds_alternative<NormalLaunch>(mode);
}

// How the wait for the relaunching process ended.
struct ThisProcess {
    friend bool operator==(const ThisProcess&, const ThisProcess&) = default;
};
struct CreatedLater {
    friend bool operator==(const CreatedLater&, const CreatedLater&) = default;
};
struct Waited {
    WaitOutcome outcome;
    friend bool operator==(const Waited&, const Waited&) = default;
};
struct Ended {
    friend bool operator==(const Ended&, const Ended&) = default;
};
struct NotEnded {
    std::string reason;
    WaitOutcome outcome;
    friend bool operator==(const NotEnded&, const NotEnded&) = default;
};
using RelaunchOutcome = std::variant<ThisProcess, CreatedLater, Waited, Ended, NotEnded>;

struct UpdateWait {
    std::uint32_t old_pid = 0;
    WaitOutcome outcome;
};
struct RelaunchWait {
    std::uint32_t old_pid = 0;
    RelaunchOutcome outcome;
};

struct LaunchRecord {
    std::vector<std::string> ignored;
    std::vector<std::string> notes;
    LaunchMode mode;
    std::optional<std::uint32_t> relaunched_from;
    bool autostart = false;
    bool paused = false;  // only together with `relaunched_from`
    std::optional<UpdateWait> update_wait;      // for an after-update start
    std::optional<RelaunchWait> relaunch_wait;  // when `relaunched_from` is set
};

}  // namespace halvern::app::updater
