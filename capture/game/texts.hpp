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
using i18n::exe_file_name;
using i18n::normal_exe_path;

}  // namespace halvern::capture
