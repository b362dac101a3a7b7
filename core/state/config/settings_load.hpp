#pragma once
// The settings load at start: read config.json (or create it for a new
// device) and bring the stored values into line, saving after each repair.
// A file that exists but cannot be read is never replaced.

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

// Why the stored server address is replaced, or nothing when it is the
// production address.
[[nodiscard]] std::optional<std::string_view> server_address_replacement(std::string_view stored);

}  // namespace halvern::core::config
