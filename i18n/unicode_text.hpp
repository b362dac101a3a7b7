#pragma once
// Small Unicode helpers over UTF-8 text: white space by the Unicode
// White_Space property, code points, lower-casing, and lossy decoding of
// bytes that may not be UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace halvern::i18n {

// The UTF-8 primitives and the white space rule live in base.
using base::append_utf8;
using base::is_unicode_whitespace;
using base::is_valid_utf8;
using base::next_code_point;
using base::trim_unicode;
using base::trim_unicode_end;
using base::utf8_lossy;

// ASCII letters lowered, every other byte kept (the rule lives in base).
using base::ascii_lower;
// Full Unicode lower-casing (the root locale's mapping, which may change a
// text's length).
[[nodiscard]] std::string unicode_lower(std::string_view text);

// Program paths as Windows compares them: trimmed, every "/" a backslash,
// lower-cased by the full Unicode rules.
[[nodiscard]] std::string normal_exe_path(std::string_view path);
// Whether two program paths name the same file by that comparison.
[[nodiscard]] bool same_exe_path(std::string_view a, std::string_view b);
// Window classes as Windows compares them: trimmed, ASCII letters lowered
// and every other byte kept.
[[nodiscard]] std::string normal_window_class(std::string_view window_class);
// Whether two window classes are the same by that comparison.
[[nodiscard]] bool same_window_class(std::string_view a, std::string_view b);
// The text after the last backslash or slash of the trimmed path (the
// whole trimmed text when it has neither), its case kept.
[[nodiscard]] std::string exe_file_name(std::string_view path);

// The number of code points (invalid sequences count as one each).
[[nodiscard]] std::size_t code_point_count(std::string_view text);

}  // namespace halvern::i18n
