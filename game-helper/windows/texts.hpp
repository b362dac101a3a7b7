#pragma once
// How the helper writes what it reads of the desktop: handles, errors,
// integrity levels, and the comparisons of names it reads from other
// programs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game-helper/supervisor/look_types.hpp"
#include "i18n/unicode_text.hpp"
#include "platform/helper_desktop.hpp"

namespace halvern::game_helper::windows {

// "0x" and lower-case hex without leading zeros.
[[nodiscard]] std::string hwnd_text(WindowHandle hwnd);
// The helper's form of a failed call: its HRESULT and "{message} (0x8007XXXX)".
[[nodiscard]] WindowsError windows_error(const platform::SystemError& error);
// Window classes compare trimmed, ignoring ASCII case only.
using i18n::same_window_class;
// The file name of the trimmed path, ASCII lower-cased, begins with
// "halvern", is at least 7 bytes and ends with this system's program suffix.
[[nodiscard]] bool is_own_app_exe(std::string_view path, std::string_view suffix = platform::own_program_suffix());
// "{name} (0x{rid:x})" by the integrity table.
[[nodiscard]] std::string integrity_level_text(std::uint32_t rid);
// The steps of a focus try joined with "; ".
[[nodiscard]] std::string uia_outcome(const std::vector<std::string>& steps);

// The z-order band a raise puts the game's window in.
enum class Band { Top, Topmost };
// "None", "Some(Top)"; the alternate form puts the name on its own
// indented line.
[[nodiscard]] std::string band_debug_text(std::optional<Band> band, bool alternate = false);

}  // namespace halvern::game_helper::windows
