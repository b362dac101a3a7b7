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

#include "base/time.hpp"
#include "core/orchestrator/agent/agent.hpp"

namespace halvern::app::setup::services {

// The named event that lets the helper act: manual-reset, made unset.
inline constexpr const char* kGameHelperAllowEvent = "Local\\Halvern.GameHelper.Allow";
inline constexpr const char* kGameHelperThread = "halvern-game-helper";

// One helper log and its rotated copy, whose new lines are repeated into ours.
struct HelperLogPair {
    std::filesystem::path log;
    std::filesystem::path rotated;
    std::optional<std::uint64_t> read_from;  // none: not read yet
    std::string repeat_since;                // UTC date-time with milliseconds
};

struct GameHelperHandle {
    std::shared_ptr<core::agent::AgentControl> control;
    std::variant<std::filesystem::path, std::string> install_dir;  // the folder, or why it is not known
    bool allow_event = false;                                      // the Allow event was made and reset
    std::string judgement = "not decided yet";
    base::Instant made_at;
    std::vector<HelperLogPair> logs;  // empty without the folder
};

class GameHelper {
public:
    virtual ~GameHelper() = default;
    // Each of its failures is logged by it and leaves the handle with what could be made.
    [[nodiscard]] virtual std::shared_ptr<GameHelperHandle> start_game_helper(
        std::shared_ptr<core::agent::AgentControl> control) = 0;
};

}  // namespace halvern::app::setup::services
