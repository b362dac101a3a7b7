#pragma once
// The checks of a record's fields, shared by the set-up's command line, the
// record's writer and every reader. Each gives nothing or one text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "game-helper/record/record.hpp"

namespace halvern::game_helper {

// 5 to 184 bytes, "S-1-" and then parts of ASCII digits split at "-".
[[nodiscard]] bool is_valid_sid(std::string_view text);
// "{label}: not a usable path" (empty, a NUL, white space at an end) or
// "{label}: not an absolute path" (a drive and a separator, a UNC, device or
// verbatim prefix, or here a path from the root).
[[nodiscard]] std::expected<void, std::string> check_absolute_path(std::string_view text, std::string_view label);
// The checks above with "the launch exe", then "the launch exe is not an .exe".
[[nodiscard]] std::expected<void, std::string> check_launch_exe(std::string_view text);
// "the window class is not usable": empty or blank, over 256 characters, or
// a control character.
[[nodiscard]] std::expected<void, std::string> check_window_class(std::string_view text);
// 64 hexadecimal digits of either case.
[[nodiscard]] bool is_sha256_hex(std::string_view text);
// The first failing check of the record, in the order of its fields.
[[nodiscard]] std::optional<std::string> check_record(const Record& record);

}  // namespace halvern::game_helper
