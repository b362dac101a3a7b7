#pragma once
// The blocking half of installing an update: a backup of the running
// executable in `previous`, the new one staged and verified, the attempt
// in `state.json`, a last look at the agent's state (paused, a session, a
// pairing, under one lock), the executable replaced whole, checked, and the
// watchdog started from the backup. Every failure at or after the
// replacement puts the backup back where the path does not hold the old
// file, before the attempt is cleared.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/src/updater/apply/restore.hpp"
#include "app/src/updater/launch/launch_record.hpp"
#include "app/src/updater/services/updater.hpp"

namespace halvern::app::updater {

// What the swap calls around it; the defaults are the machine's.
struct SwapDeps {
    RestoreIo restore = default_restore_io();
    // Runs before each step that touches a file, with the step's number
    // (tests stop or kill there).
    std::function<void(int)> before_step;
    std::function<std::expected<std::uint32_t, std::string>(const fs::path& program, const WatchdogArgs& args,
                                                             const fs::path& folder)>
        start_watchdog;
};
[[nodiscard]] SwapDeps default_swap_deps();

[[nodiscard]] setup::services::SwapOutcome swap_exe(setup::services::SwapRequest request,
                                                    const SwapDeps& deps = default_swap_deps());

// The attempt removed from state.json, `after` naming what happened; a
// failure is only logged.
void clear_attempt(const fs::path& updates_dir, std::string_view after, UpdatesIo io = {});

// "the exe is intact" when `exe` hashes as `expected`, else the restore's
// text.
[[nodiscard]] std::string check_exe_after_failed_swap(const fs::path& exe, const fs::path& backup,
                                                      std::string_view expected, const RestoreIo& io);

// The backup's file name: "Halvern-{version}.exe".
[[nodiscard]] std::string backup_name(std::string_view version);

// The exe swap the program installs.
[[nodiscard]] std::shared_ptr<setup::services::ExeSwap> real_exe_swap();

}  // namespace halvern::app::updater
