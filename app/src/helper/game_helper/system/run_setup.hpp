#pragma once
// The elevated run of the set-up: this program started again with
// administrator rights and "--game-helper-setup", waited for at most
// 180 s, its exit code judged, and the helper's logs (setup.log among them)
// mirrored into ours after every outcome.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/src/helper/game_helper/handle.hpp"
#include "app/src/helper/game_helper/setup/action.hpp"

namespace halvern::app::game_helper {

inline constexpr base::Duration kSetupWaitLimit = std::chrono::seconds(180);

enum class SetupOutcome { NotFound = 0, Failed = 1, Done = 2, Declined = 3 };

// "--game-helper-setup" and the action's words.
[[nodiscard]] std::vector<std::string> setup_arguments(const SetupAction& action);

// Blocks for the prompt and the wait; every failure is an outcome.
[[nodiscard]] SetupOutcome run_setup_elevated(GameHelperHandle& handle, const SetupAction& action,
                                              std::optional<std::uintptr_t> owner_window);

}  // namespace halvern::app::game_helper
