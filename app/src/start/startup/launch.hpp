#pragma once
// What start-up does with the launch record once logging runs: a pause
// passed over by a relaunch, and the start record that opens every run's log.

#include <cstdint>
#include <string>

#include "app/src/updater/launch/launch_record.hpp"
#include "core/state/config/build_info.hpp"
#include "core/state/config/settings.hpp"

namespace halvern::app::startup {

// With an accepted `--paused`: the pause set and saved (in force for this
// run even when the save fails).
void apply_relaunch_pause(core::config::Config& config, const updater::LaunchRecord& record);

struct StartRecord {
    std::string build_label;
    std::uint32_t pid = 0;
    std::string public_key;
};
void log_start_record(const core::config::Config& config, const StartRecord& record);

}  // namespace halvern::app::startup
