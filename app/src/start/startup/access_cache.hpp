#pragma once
// The access list at launch: `access-cache.json`, the last list of people
// the server sent, taken only when it was written for this device, this
// server and this file layout, so that the main view is not empty until the
// server answers. Nothing is written here.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/start/desktop/managed_state.hpp"
#include "base/error.hpp"
#include "core/state/config/settings_load.hpp"
#include "platform/files.hpp"

namespace halvern::app::startup {

inline constexpr const char* kAccessCacheFile = access_cache::kFileName;
inline constexpr std::uint32_t kAccessCacheLayout = access_cache::kLayout;

using access_cache::AccessSource;

struct AccessCacheInputs {
    std::string device_id;
    std::string server_url;
    bool new_device = false;  // config.json was written at this launch
};

[[nodiscard]] std::shared_ptr<desktop::AccessCache> load_access_cache(const base::Result<std::filesystem::path>& data_dir,
                                                                      const AccessCacheInputs& settings,
                                                                      std::int64_t now_ms,
                                                                      platform::FileSystem& files = platform::real_files());

using access_cache::previous_bindings;

// The device id `access-cache.json` in `data_dir` was written for, for a
// config.json too damaged to hold it; none when the cache does not read.
// It runs before logging is up and logs nothing.
[[nodiscard]] std::optional<core::config::RecordedDeviceId> device_id_in_access_cache(
    const std::filesystem::path& data_dir, platform::FileSystem& files = platform::real_files());

// The settings of the start (`load_config` in `data_dir`), or the error that
// kept them from being read. A config.json gone, or damaged so that it no
// longer holds the device id, takes it from the access cache, which names
// the device it was written for.
[[nodiscard]] base::Result<core::config::Config> read_settings_at_start(
    const base::Result<std::filesystem::path>& data_dir);

}  // namespace halvern::app::startup
