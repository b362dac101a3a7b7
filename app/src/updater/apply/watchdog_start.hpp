#pragma once
// Starting the update watchdog and taking its one-line answer: the process
// is started from the backup copy with the watchdog's command line, and is
// ready only when its first output line, trimmed, is "ready" within 20 s.
// Otherwise it is ended when it still runs, and the text says why and in
// which state it was left. Blocks; runs off the runtime's workers.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "app/src/updater/launch/launch_record.hpp"

namespace halvern::app::updater {

inline constexpr std::chrono::seconds kWatchdogReadyWait{20};
inline constexpr std::size_t kReadyLineMax = 8 * 1024;

// The watchdog's process id once it said "ready" (it is reaped when it
// ends, however long this process runs on), else why not.
[[nodiscard]] std::expected<std::uint32_t, std::string> start_watchdog(
    const std::filesystem::path& program, const WatchdogArgs& args, const std::filesystem::path& folder,
    std::chrono::milliseconds ready_wait = kWatchdogReadyWait);

}  // namespace halvern::app::updater
