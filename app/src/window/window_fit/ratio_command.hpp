#pragma once
// `main_window_ratio`: the page reports its pixel ratio; when the desktop's
// text size moved, the main window's least size follows it (its size stays
// the owner's).

#include <functional>
#include <optional>

#include "app/src/ground/commands/dispatcher.hpp"
#include "base/error.hpp"

namespace halvern::app::window_fit {

using TextSizeReader = std::function<base::Result<std::optional<std::uint32_t>>()>;

void register_ratio_command(commands::Dispatcher& dispatcher, TextSizeReader read_text_size);

}  // namespace halvern::app::window_fit
