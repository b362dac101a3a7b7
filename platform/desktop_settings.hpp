#pragma once
// Two settings of the desktop's interface, read from GSettings
// (org.gnome.desktop.interface): the text size in percent
// (text-scaling-factor) and the colour scheme ("default", "prefer-dark",
// "prefer-light"). None when the schema or the key is not installed.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace halvern::platform {

// The text size in percent, none when not known here, or why it could not be read.
[[nodiscard]] base::Result<std::optional<std::uint32_t>> read_text_scale_percent();
// The colour scheme's name, none when not known here.
[[nodiscard]] std::optional<std::string> read_color_scheme();

}  // namespace halvern::platform
