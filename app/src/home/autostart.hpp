#pragma once
// Start with the desktop session: `apply_autostart` writes or removes the
// program's autostart entry, then records the choice in the settings (the
// autostart card counts as answered once it is on) and saves config.json.
// `set_autostart` (Settings) and `answer_autostart_offer` (the main view's
// card) answer its failure text.

#include <filesystem>
#include <string_view>

#include "app/src/commands/dispatcher.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "platform/autostart_entry.hpp"

namespace halvern::app::home {

// The failure text, or nothing when the entry and the choice are saved.
[[nodiscard]] std::optional<std::string> apply_autostart(core::agent::SharedSettings& settings, bool enabled,
                                                         std::string_view from, platform::AutostartEntry& entry,
                                                         const std::filesystem::path& program);

void register_autostart_commands(commands::Dispatcher& dispatcher,
                                 platform::AutostartEntry& entry = platform::linux_autostart_entry());

}  // namespace halvern::app::home
