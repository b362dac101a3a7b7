#pragma once
// The elevated copy's one job: install or remove the game helper for one
// owner, every step written to `setup.log` in the owner's install folder,
// ending with an exit code that tells the outcome. It runs on the start-up
// thread instead of the normal start, alone; a second copy for the same
// owner waits for the first (an owner lock beside the folder).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/time.hpp"

namespace halvern::platform {
class TaskScheduler;
class FileSystem;
namespace registry {
class Hive;
}
}  // namespace halvern::platform

namespace halvern::app::game_helper {

enum class TaskLanguage { Ru, En };

struct Install {
    std::string sid, launch_exe, window_exe, window_class;
    TaskLanguage language = TaskLanguage::En;
};
struct Remove {
    std::string sid;
};
using SetupAction = std::variant<Install, Remove>;

// "en" or "ru"; anything else "unknown language for the task's description".
[[nodiscard]] std::expected<TaskLanguage, std::string> parse_task_language(std::string_view text);
[[nodiscard]] std::string_view task_language_text(TaskLanguage language);

// The exit codes of the elevated copy.
enum class SetupExit : std::uint8_t {
    Done = 0,
    Refused = 2,
    NotFound = 3,
    FileNotWritten = 4,
    NotAProgram = 5,
    SchedulerRefused = 6,
    TaskDidNotStart = 7,
    RemovalFailed = 8,
    NoInstallDir = 9,
    DllSearch = 10,
};
// The code's text; "an unknown exit code" for 1 and above 10.
[[nodiscard]] std::string_view setup_exit_text(std::uint32_t code);

// "install: launch {}, game window {} with class {}, owner {}, the task
// described in {}" or "remove, owner {}".
[[nodiscard]] std::string describe_setup_action(const SetupAction& action);

// What the action reaches of the machine; tests give their own.
struct SetupSystem {
    std::filesystem::path program_files;
    // The connection to the scheduler, or why there is none.
    std::function<std::expected<std::shared_ptr<platform::TaskScheduler>, std::string>()> connect;
    platform::registry::Hive* owner_hive = nullptr;    // HKU\{SID}: the owner's settings
    platform::registry::Hive* machine_hive = nullptr;  // HKLM
    platform::FileSystem* files = nullptr;             // the real files when none
    // The helper program this build carries and its SHA-256 (lower-case hex).
    std::string_view helper_bytes;
    std::string helper_sha256;
    std::string version;
    std::shared_ptr<const base::Clock> clock;
    // Waits between the tries of a held file (a test advances its clock).
    std::function<void(base::Duration)> sleep;
};

// The code the process ends with (0 to 8, or 9 with nothing logged).
[[nodiscard]] std::uint8_t run_game_helper_setup_action(const SetupAction& action, const SetupSystem& system);

// This machine: Program Files from the environment, the task files, the
// registry's stores, the carried helper and the system clock.
[[nodiscard]] SetupSystem system_setup_system();

}  // namespace halvern::app::game_helper
