#pragma once
// What the set-up hook asks of the game helper integration: its Allow
// signal and watch thread started once, past the single-instance lock, and
// the handle the home rows and game-only commands find in the managed
// state (command key `helper`).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/src/helper/game_helper/handle.hpp"
#include "base/time.hpp"
#include "core/orchestrator/agent/agent.hpp"

namespace halvern::app::setup::services {

// The named event that lets the helper act: manual-reset, made unset.
inline constexpr const char* kGameHelperAllowEvent = "Local\\Halvern.GameHelper.Allow";
inline constexpr const char* kGameHelperThread = "halvern-game-helper";

// The integration's shared state is the game helper's own.
using GameHelperHandle = game_helper::GameHelperHandle;

class GameHelper {
public:
    virtual ~GameHelper() = default;
    // Each of its failures is logged by it and leaves the handle with what could be made.
    [[nodiscard]] virtual std::shared_ptr<GameHelperHandle> start_game_helper(
        std::shared_ptr<core::agent::AgentControl> control) = 0;
};

}  // namespace halvern::app::setup::services
