#pragma once
// The system operations of the game helper integration, behind one object
// the handle holds, so that tests stand in for the system: the helper
// task's state and start by the owner's SID, and the elevated run of this
// program. The program's own implementation keeps no state.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"

namespace halvern::app::game_helper {

// The helper's scheduled task as last read: registered and not running,
// running, missing, or not read.
enum class TaskState { NotRunning, Running, NoTask, NotRead };

// How one elevated run ended.
struct ElevatedRun {
    enum class Kind { TimedOut, Exited, Declined } kind = Kind::Exited;
    std::uint32_t code = 0;  // Exited only
};

class HelperSystem {
public:
    virtual ~HelperSystem() = default;
    // NotRunning, Running or NoTask; or the error text.
    [[nodiscard]] virtual std::expected<TaskState, std::string> helper_task_state(const std::string& sid) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> start_helper_task_now(const std::string& sid) = 0;
    // Runs this program elevated with `args` and waits up to `limit`.
    [[nodiscard]] virtual std::expected<ElevatedRun, std::string> shell_execute_elevated(
        const std::vector<std::string>& args, std::optional<std::uintptr_t> owner_window, base::Duration limit) = 0;
};

// Each argument quoted for a Windows command line, always, and joined with
// one blank: backslashes doubled before a quote and at the end, the quote
// escaped.
[[nodiscard]] std::string quote_windows_arguments(const std::vector<std::string>& args);

}  // namespace halvern::app::game_helper
