#pragma once
// The launch command line of every start: read in one of two ways (a launch,
// or the update watchdog's strict reading), then the hand-over waits: after
// an update for the replaced version to end, on a relaunch for the process
// that started this one, which is ended only when it is stuck and provably
// an older copy of this very executable. Nothing here logs: it runs before
// logging exists, and `report_launch` says what it found.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "app/src/updater/launch/launch_record.hpp"

namespace halvern::base {
class Clock;
}
namespace halvern::platform {
class ProcessControl;
}

namespace halvern::app::updater {

struct LaunchLimits {
    std::chrono::milliseconds wait{std::chrono::seconds(30)};  // each of the two waits
    std::chrono::milliseconds end{std::chrono::seconds(10)};   // for a stuck predecessor to go once ended
};

// The watchdog's options, or the first problem of its command line.
using WatchdogReading = std::expected<WatchdogArgs, std::string>;

// The arguments after the program's path as text (invalid UTF-8 replaced).
[[nodiscard]] std::vector<std::string> launch_arguments(int argc, char** argv);

// Either reading, before any wait: a launch record (its waits not run yet)
// or, when any argument is "--update-watchdog", the watchdog's reading.
[[nodiscard]] std::variant<LaunchRecord, WatchdogReading> read_command_line(const std::vector<std::string>& args);

// The waits the record asks for, filling `update_wait` and `relaunch_wait`.
void run_launch_waits(LaunchRecord& record, LaunchLimits limits = {});
// The same over other processes and another clock (tests script them).
struct LaunchWorld {
    platform::ProcessControl& processes;
    const base::Clock& clock;
};
void run_launch_waits(LaunchRecord& record, LaunchLimits limits, const LaunchWorld& world);

// The whole of it: in watchdog mode the reading goes to `run_watchdog` and
// the process exits with its code; otherwise the record after its waits.
[[nodiscard]] LaunchRecord parse_command_line(const std::vector<std::string>& args,
                                              const std::function<int(const WatchdogReading&)>& run_watchdog,
                                              LaunchLimits limits = {});

// The watchdog's command line as the apply step and the clean-up start it,
// in the order its reader expects.
[[nodiscard]] std::vector<std::string> watchdog_command_line(const WatchdogArgs& args);

// Logs what the reading found and how the waits ended (once logging is up).
void report_launch(const LaunchRecord& record);

}  // namespace halvern::app::updater
