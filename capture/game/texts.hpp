#pragma once
// How window texts are compared with the bound game's.

#include <string>
#include <string_view>

#include "i18n/unicode_text.hpp"

namespace halvern::capture {

// Full Unicode lower-casing.
using i18n::unicode_lower;
// Both trimmed of white space and lower-cased, then equal.
[[nodiscard]] bool same_text_ignoring_case(std::string_view a, std::string_view b);
// Trimmed, every "/" a backslash, lower-cased.
[[nodiscard]] std::string normal_exe_path(std::string_view path);
// The text after the last backslash or slash of the trimmed path (the
// whole trimmed text when it has neither).
[[nodiscard]] std::string exe_file_name(std::string_view path);

}  // namespace halvern::capture
