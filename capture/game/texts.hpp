#pragma once
// How window texts are compared with the bound game's.

#include <string>
#include <string_view>

namespace halvern::capture {

// Full Unicode lower-casing.
[[nodiscard]] std::string unicode_lower(std::string_view text);
// Both trimmed of white space and lower-cased, then equal.
[[nodiscard]] bool same_text_ignoring_case(std::string_view a, std::string_view b);
// Trimmed, every "/" a backslash, lower-cased.
[[nodiscard]] std::string normal_exe_path(std::string_view path);
// The text after the last backslash or slash of the trimmed path (the
// whole trimmed text when it has neither).
[[nodiscard]] std::string exe_file_name(std::string_view path);

}  // namespace halvern::capture
