#pragma once
// Putting the backup of the previous executable back at the executable's
// path. The backup itself is never moved: it is copied beside the target,
// the copy's hash checked, and the copy renamed over the target, retried
// every 500 ms for 30 s while the target is held, the file in the way moved
// aside from 15 s on. Blocks; runs off the runtime's workers.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/updater/state/updates_file.hpp"

namespace halvern::app::updater {

struct RestoreIo {
    UpdatesIo io;
    // Sleeps between rename attempts; tests move a manual clock instead.
    std::function<void(base::Duration)> sleep;
};
[[nodiscard]] RestoreIo default_restore_io();

struct RestoreLimits {
    base::Duration give_up = std::chrono::seconds(30);
    base::Duration move_aside_from = std::chrono::seconds(15);
    base::Duration retry_every = std::chrono::milliseconds(500);
};

// Steps 1 to 8: nothing when the target reads back with `expected_sha256`,
// else the reason.
[[nodiscard]] std::optional<std::string> put_backup_back(const fs::path& backup, const fs::path& target,
                                                         std::string_view expected_sha256, const RestoreIo& io,
                                                         RestoreLimits limits = {});

// "the old exe is back in place", or "the old exe could not be put back:
// {}"; with its closing log line.
[[nodiscard]] std::string restore_old_exe(const fs::path& backup, const fs::path& target,
                                          std::string_view expected_sha256, const RestoreIo& io = default_restore_io());

}  // namespace halvern::app::updater
