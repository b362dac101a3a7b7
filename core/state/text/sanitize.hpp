#pragma once
// Cleaning of texts that come from outside the PC (a viewer's first name and
// user name, device and party names) before they are shown in the window,
// the tray, toasts, the journal or the log: nothing in them may hide,
// reorder or break the line they are shown in.

#include <optional>
#include <string>
#include <string_view>

namespace halvern::core::text {

// Drops the invisible format characters (bidirectional controls, zero-width
// characters, the Hangul fillers and the like) and turns every control
// character and line or paragraph separator into one space; everything else
// is copied unchanged. Invalid UTF-8 reads as U+FFFD.
[[nodiscard]] std::string sanitize_text(std::string_view text);

// `sanitize_text`, trimmed of Unicode white space at both ends; nothing when
// nothing is left (or nothing was given).
[[nodiscard]] std::optional<std::string> sanitize_name(const std::optional<std::string_view>& text);

// As `sanitize_name`, and without the leading at signs.
[[nodiscard]] std::optional<std::string> sanitize_username(const std::optional<std::string_view>& text);

}  // namespace halvern::core::text
