#pragma once
// The helper program's start-up and main loop. It has no window, console or
// command line: it finds its folder, reads `record.json`, settles where it
// writes, starts its log, makes sure it is the only helper of its user,
// lifts a lowered priority, builds the supervisor's state and then runs one
// pass every 500 ms for the rest of its life.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"
#include "game-helper/supervisor/seams.hpp"

namespace halvern::platform {
class FileSystem;
class HelperProcess;
class NamedEvents;
class ProcessTable;
}  // namespace halvern::platform

namespace halvern::game_helper {

// The lock file that keeps one helper per user session.
inline constexpr std::string_view kInstanceLockName = "Halvern.GameHelper.Instance";

// What the run reaches the system through; the program passes the real
// ones, tests temporary folders, scripted parts and a manual clock.
struct HelperEnvironment {
    std::function<base::Result<std::filesystem::path>()> own_path;
    std::shared_ptr<platform::HelperProcess> process;
    platform::FileSystem* files = nullptr;
    const base::Clock* clock = nullptr;
    // The pause between passes.
    std::function<void(base::Duration)> sleep;
    // Where the lock and the Allow event live; an error when it cannot be had.
    base::Result<std::filesystem::path> runtime_dir = std::filesystem::path();
    std::shared_ptr<platform::NamedEvents> events;
    std::shared_ptr<platform::ProcessTable> processes;
    std::uint32_t pid = 0;
    // Whether to run another pass; the program's answer is always yes.
    std::function<bool()> another_pass = [] { return true; };
    TickSeams seams;
};

// "priority class {}" names: "idle", "below normal", "normal", "above
// normal", "high", else "0x" and lower-case hex.
[[nodiscard]] std::string priority_class_name(std::uint32_t priority_class);
// The WARN text of a pass over 2 s; none for one of 2 s or less.
[[nodiscard]] std::optional<std::string> log_slow_tick(base::Duration pass);

// The start-up and the main loop; returns only on the exits 0, 3, 4 and 5
// (and when `another_pass` says no).
[[nodiscard]] std::uint32_t helper_run(HelperEnvironment& env);

// The process's entry: any argument ends it with 2 before anything is
// touched; an internal fault ends it with 101.
[[nodiscard]] int helper_main(int argc, char** argv);

}  // namespace halvern::game_helper
