#pragma once
// The native side of the settings page's hotkeys: `get_hotkeys`,
// `hotkey_capture`, `set_hotkey` and `reset_hotkey`. Their bodies run on
// the blocking pool: they take the settings lock, may write config.json
// and wait for the hotkey thread. Each answers the view, or a short code
// the page turns into a message.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/ground/commands/dispatcher.hpp"
#include "app/src/owner/hotkeys/state.hpp"
#include "core/orchestrator/agent/agent.hpp"

namespace halvern::base::rt {
class BlockingPool;
}

namespace halvern::app::hotkeys {

// The view, or "needs_modifier", "unknown_key" or "duplicate" (nothing
// stored, saved or handed over then). `why`: "set", "clear" or "reset".
[[nodiscard]] std::expected<std::string, std::string> change_hotkey(core::agent::SharedSettings& settings,
                                                                    Hotkeys& hotkeys, HotkeyAction action,
                                                                    std::optional<KeyCombo> combo,
                                                                    std::string_view why);

// The view after the capture began or ended; "not_ready" without the states.
[[nodiscard]] std::expected<std::string, std::string> set_hotkey_capture(platform::shell::AppHandle& app, bool active);
// The view, after one retry of a registration in use; "not_ready" without the states.
[[nodiscard]] std::expected<std::string, std::string> get_hotkeys_body(platform::shell::AppHandle& app);

void register_hotkey_commands(commands::Dispatcher& dispatcher, base::rt::BlockingPool* pool);

}  // namespace halvern::app::hotkeys
