#pragma once
// The helper's and its set-up's log lines repeated in ours, at the level
// each line carries, with the line's own time stamp at the head.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "app/src/helper/game_helper/handle.hpp"

namespace halvern::app::game_helper {

// At most this much of a file is read a call (beyond a rotated copy's rest).
inline constexpr std::size_t kLogReadWindow = 262'144;
// A rotated copy is read up to the helper's own size limit.
inline constexpr std::size_t kRotatedLogCap = 1'048'576;

// `setup.log`, `helper.log` and `user/helper.log` with their ".1.log"
// copies; lines stamped before `made_unix_ms` minus 120 s are left out of
// each first read.
[[nodiscard]] std::vector<MirroredLog> helper_logs(const std::filesystem::path& install_dir, std::int64_t made_unix_ms);

// New whole lines of every file, under the list's lock for the whole call.
void read_helper_log(GameHelperHandle& handle);

}  // namespace halvern::app::game_helper
