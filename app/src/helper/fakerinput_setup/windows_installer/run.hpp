#pragma once
// One run of the system's msiexec: the verbose log in the logs folder (the
// 8 newest kept), the exact command line, the start, a wait that polls
// every 200 ms while the log watch tells the owner's consent from the
// installer's work, and the meaning of the exit code. There is no overall
// limit: the installer shows its own progress and can be cancelled there,
// and killing it mid-install could leave the driver half installed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/src/helper/fakerinput_setup/progress/progress.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/windows_installer.hpp"

namespace halvern::app::fakerinput_setup::windows_installer {

enum class ExitMeaning { Success, RestartRequired, Declined, RefusedByPolicy, NotInstalled, Busy, Failed };

// 1641 (the installer finished and started a restart) is a success that
// needs a restart, as 3010 is.
[[nodiscard]] ExitMeaning exit_meaning(MsiOperation operation, std::int32_t code);
[[nodiscard]] std::string_view meaning_text(ExitMeaning meaning);

struct MsiexecExit {
    std::int32_t code = 0;
    ExitMeaning meaning = ExitMeaning::Failed;
};

// The path between double quotes; refused when it holds one.
[[nodiscard]] std::expected<std::string, std::string> quote_path_argument(const std::filesystem::path& path);

// "msiexec-fakerinput-{word}-YYYYMMDD-HHMMSSZ.log" for base's reading of the
// wall clock.
[[nodiscard]] std::string msi_log_name(MsiOperation operation, std::uint64_t unix_ms);

// Removes all but the 8 newest of the set-up's logs in `dir`.
void prune_msi_logs(const std::filesystem::path& dir);

struct RunParts {
    platform::WindowsInstaller& msi;
    std::function<base::Result<std::filesystem::path>()> logs_dir;
    const base::Clock& clock;
    // The pause between two passes of the wait (a real sleep in the program).
    std::function<void(base::Duration)> sleep;
};

// `target`: the package's path for an install, a product code for an
// uninstall. An error text when msiexec was not started or its end not seen.
[[nodiscard]] std::expected<MsiexecExit, std::string> run_msiexec(MsiOperation operation, const std::string& target,
                                                                  ProgressTracker& progress, const RunParts& parts);

}  // namespace halvern::app::fakerinput_setup::windows_installer
