#pragma once
// «Обновить» and «Заменить»: the installed helper brought in line with this
// build (its launch exe kept) or with the launcher learned from the game's
// parent process. One worker for both: it logs what the owner pressed with
// the installation as judged now, and hands the ask to the turning-on path.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/src/helper/game_helper/switch.hpp"
#include "app/src/helper/game_helper/view.hpp"

namespace halvern::app::game_helper {

// The view, or "failed" / "not_found".
[[nodiscard]] std::expected<GameOnlyView, std::string> press_helper_button(std::optional<std::uintptr_t> owner,
                                                                           GameHelperHandle& handle, HelperAsk ask);

}  // namespace halvern::app::game_helper
