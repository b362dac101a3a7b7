#pragma once
// The settings load at start: read config.json (or create it for a new
// device) and bring the stored values into line, saving after each repair.
// A file that reads from the disk but is no settings record is kept beside
// it as "config.json.damaged-{ms}" and replaced by a record that starts the
// program; one that cannot be read at all is never replaced.

#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "core/state/config/disk.hpp"
#include "core/state/config/settings.hpp"
#include "platform/env.hpp"

namespace halvern::core::config {

// The settings record for this run, from `data_dir`/config.json.
[[nodiscard]] base::Result<Config> load_config(const std::filesystem::path& data_dir, const Disk& disk = Disk::system(),
                                               const platform::Environment& env = platform::system_environment());

// The warning that config.json was set aside, for a record that says so;
// the load logs it before logging is up, so start-up repeats it after.
void report_settings_set_aside(const Config& config);

// Why the stored server address is replaced, or nothing when it is the
// production address.
[[nodiscard]] std::optional<std::string_view> server_address_replacement(std::string_view stored);

}  // namespace halvern::core::config
