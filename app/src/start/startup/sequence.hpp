#pragma once
// The spine of `halvern_app`: the order in which one launch becomes a
// running agent with its window, or ends with its exit code. `run` never
// returns: it ends in the shell's event loop or in an exit of the process.

#include <optional>
#include <string>
#include <vector>

#include "app/src/helper/game_helper/setup/action.hpp"
#include "platform/process_setup.hpp"

namespace halvern::app::startup {

inline constexpr std::string_view kSetupFlag = "--game-helper-setup";
inline constexpr int kSetupUnparsable = 2;
inline constexpr int kDllRestrictionFailed = 10;

// The set-up command after the flag, or none when it does not parse.
[[nodiscard]] std::optional<game_helper::SetupAction> parse_setup_command(const std::vector<std::string>& words);

// The set-up mode: the exit code it ends with. Touches nothing but the action.
[[nodiscard]] int run_setup_mode(const std::vector<std::string>& words, platform::ProcessSetup& setup);

// The whole start; `args` without the program's own path.
[[noreturn]] void run(const std::vector<std::string>& args);

}  // namespace halvern::app::startup
