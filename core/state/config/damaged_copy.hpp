#pragma once
// A record that does not read is kept, byte for byte, beside itself before
// anything replaces it: "{name}.damaged-{stamp}" (or "-{stamp}-{n}" when that
// name is taken), by a hard link, else by a copy. The path itself is never
// moved, so a process killed half-way still finds the damaged file in place.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "core/state/config/disk.hpp"

namespace halvern::core {

// The copy's path, or none when there is no file at `path`. `log_target`
// and `area` ("viewer keys") name the debug line of a link that failed.
[[nodiscard]] base::Result<std::optional<std::filesystem::path>> keep_damaged_copy(const std::filesystem::path& path,
                                                                                   std::int64_t stamp_ms,
                                                                                   const Disk& disk,
                                                                                   std::string_view log_target,
                                                                                   std::string_view area);

}  // namespace halvern::core
