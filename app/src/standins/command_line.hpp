#pragma once
// The launch options from the command line. This build reads `--hidden`,
// `--autostart`, and from a relaunch `--relaunched-from` with `--paused`;
// every other argument is reported as ignored. A relaunch waits up to 30 s
// for the process that started it to exit, and ends none; the update's
// hand-over and watchdog come with the updater.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace halvern::app::updater {

struct Exited {
    std::chrono::milliseconds waited{0};
};
struct NotRunning {};
struct TimedOut {};
struct Failed {
    std::string text;
};
using WaitOutcome = std::variant<Exited, NotRunning, TimedOut, Failed>;
// "Exited { waited: 2.001s }", "NotRunning", "TimedOut", "Failed(text)".
[[nodiscard]] std::string wait_outcome_text(const WaitOutcome& outcome);

enum class LaunchKind { Normal, AfterUpdate, RolledBack };
[[nodiscard]] std::string_view launch_kind_text(LaunchKind kind);  // "normal", "after-update", "rolled-back"

// How the relaunch hand-over ended.
struct RelaunchSelf {};
struct RelaunchNewer {};
struct RelaunchGone {
    WaitOutcome outcome;
};
struct RelaunchEnded {};
struct RelaunchNotEnded {
    std::string reason;
    WaitOutcome outcome;
};
using RelaunchHandOver = std::variant<RelaunchSelf, RelaunchNewer, RelaunchGone, RelaunchEnded, RelaunchNotEnded>;

struct IgnoredArgument {
    std::string argument;
    std::string reason;
};

struct LaunchOptions {
    LaunchKind kind = LaunchKind::Normal;
    std::optional<std::uint32_t> old_pid;          // after an update
    std::optional<WaitOutcome> update_hand_over;   // after an update
    std::optional<std::string> rolled_back_from;   // after a rollback
    bool hidden = false;
    bool autostart = false;
    std::optional<std::uint32_t> relaunched_from;
    std::optional<RelaunchHandOver> relaunch_hand_over;
    bool paused = false;
    std::vector<IgnoredArgument> ignored;
};

// Reads the arguments (without the program's own path), waiting for the
// relauncher as said above. Never fails.
[[nodiscard]] LaunchOptions parse_command_line(const std::vector<std::string>& args);

}  // namespace halvern::app::updater
