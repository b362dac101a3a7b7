#pragma once
// The helper's switch in Settings: turning it on compares what is
// installed with what the settings and the owner's ask want and either
// turns it on at once or runs the elevated set-up first; turning it off
// saves the switch off at once and then removes what is installed. Both run
// on a blocking thread while the caller holds `installation_change_lock`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/helper/game_helper/handle.hpp"

namespace halvern::app::game_helper {

// What the owner asked of the turning-on path.
enum class HelperAsk { SwitchOn, Update, ApplyFound };
[[nodiscard]] std::string_view helper_ask_text(HelperAsk ask);

// What turning on decided: no set-up (why), or the set-up of `launch`.
struct TurnOnPlan {
    bool setup = false;
    std::string launch;
    std::string why;
};
// `Ready("…")` or `Setup { launch: "…", why: "…" }`.
[[nodiscard]] std::string render_plan(const TurnOnPlan& plan);

enum class TurnedOn { Done, Declined };
// The refusal is "not_found" or "failed".
using TurnOnResult = std::expected<TurnedOn, std::string>;

[[nodiscard]] TurnOnResult turn_game_helper_on(GameHelperHandle& handle, std::optional<std::uintptr_t> owner_window,
                                               HelperAsk ask);
void turn_game_helper_off(GameHelperHandle& handle, std::optional<std::uintptr_t> owner_window);

// The switch `game_helper`, read under the settings lock.
[[nodiscard]] bool helper_switch_on(GameHelperHandle& handle);
// Queues `pc_setting_changed` for the switch when it is no longer `before`.
void record_switch_change(GameHelperHandle& handle, bool before);

// The switch worker of `set_game_helper`: the view as JSON, or its code.
[[nodiscard]] std::expected<std::string, std::string> switch_game_helper(GameHelperHandle& handle, bool enabled,
                                                                         std::optional<std::uintptr_t> owner_window);

}  // namespace halvern::app::game_helper
