#pragma once
// Until the agent and the session driver land: the least of their shared
// records that the reach account touches, in the form their parts give them
// (the agent's shared status with its highlight and blocked flags, its list
// of live sessions, the shared settings with the path of config.json).

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config/settings.hpp"

namespace halvern::core::input_reach {

struct AgentStatus {
    std::mutex mutex;
    bool highlight = false;  // «Управление не доходит» is on
    bool blocked = false;    // the viewer's presses do not reach the window in front now
};

struct LiveSessions {
    std::mutex mutex;
    std::vector<std::string> ids;
};

struct SharedSettings {
    std::mutex mutex;
    config::Config config;
    std::optional<std::filesystem::path> path;
};

}  // namespace halvern::core::input_reach
