#pragma once
// How this process was started, reported once logging runs: the command
// line as read, the hand-over from the process this one replaces, a pause
// passed over by a relaunch, and the start record that opens every run's log.

#include <cstdint>
#include <string>

#include "app/src/standins/command_line.hpp"
#include "core/state/config/build_info.hpp"
#include "core/state/config/settings.hpp"

namespace halvern::app::startup {

void report_command_line(const updater::LaunchOptions& options);
void report_hand_over(const updater::LaunchOptions& options);

// With an accepted `--paused`: the pause set and saved (in force for this
// run even when the save fails).
void apply_relaunch_pause(core::config::Config& config, const updater::LaunchOptions& options);

struct StartRecord {
    std::string build_label;
    std::uint32_t pid = 0;
    std::string public_key;
};
void log_start_record(const core::config::Config& config, const StartRecord& record);

}  // namespace halvern::app::startup
