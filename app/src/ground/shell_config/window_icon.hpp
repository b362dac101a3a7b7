#pragma once
// The windows' default icon: a PNG compiled into the program, decoded into
// the shell context when it is built. An icon that cannot be decoded is
// only a warning: the windows then show the platform's default.

#include <span>

#include "base/error.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::shell_config {

// The PNG compiled into the program.
[[nodiscard]] std::span<const unsigned char> embedded_window_icon();

// A PNG as RGBA pixels; an error for bytes that are no PNG, or an image
// larger than 1024 × 1024.
[[nodiscard]] base::Result<platform::shell::IconImage> decode_window_icon(std::span<const unsigned char> png);

// The default icon of the context: the embedded one decoded, or none with
// the warning logged.
[[nodiscard]] std::optional<platform::shell::IconImage> load_default_window_icon(
    std::span<const unsigned char> png = embedded_window_icon());

}  // namespace halvern::app::shell_config
