#pragma once
// Small Unicode helpers over UTF-8 text: white space by the Unicode
// White_Space property, code points, and lossy decoding of bytes that may
// not be UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace halvern::i18n {

[[nodiscard]] bool is_unicode_whitespace(char32_t c);

// The text without Unicode white space at its ends.
[[nodiscard]] std::string_view trim_unicode(std::string_view text);
[[nodiscard]] std::string_view trim_unicode_end(std::string_view text);

// Reads one code point of valid UTF-8 at `pos` and moves past it; an invalid
// sequence reads as U+FFFD and moves past its longest broken prefix (at
// least one byte).
[[nodiscard]] char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends `c` as UTF-8.
void append_utf8(std::string& out, char32_t c);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// ASCII letters lowered, every other byte kept.
[[nodiscard]] std::string ascii_lower(std::string_view text);

// The number of code points (invalid sequences count as one each).
[[nodiscard]] std::size_t code_point_count(std::string_view text);

}  // namespace halvern::i18n
