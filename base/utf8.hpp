#pragma once
// UTF-8 (RFC 3629) as text from outside needs it: validity (no overlong
// forms, no surrogates, nothing past U+10FFFF), decoding with replacement,
// encoding.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::base {

// The offset of the first byte at which `text` stops being valid UTF-8, if any.
[[nodiscard]] std::optional<std::size_t> first_invalid_utf8(std::string_view text);
[[nodiscard]] inline bool is_valid_utf8(std::string_view text) { return !first_invalid_utf8(text); }

// The length of the valid sequence that starts at `pos` (1 to 4), or 0 when
// the bytes there are not valid UTF-8.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// Reads one code point of valid UTF-8 at `pos` and moves past it; an invalid
// sequence reads as U+FFFD and moves past its longest broken prefix (at
// least one byte).
[[nodiscard]] char32_t next_code_point(std::string_view text, std::size_t& pos);

// The Unicode White_Space property.
[[nodiscard]] bool is_unicode_whitespace(char32_t c);
// The text without Unicode white space at its ends.
[[nodiscard]] std::string_view trim_unicode(std::string_view text);
[[nodiscard]] std::string_view trim_unicode_end(std::string_view text);

// Appends `c` as UTF-8.
void append_utf8(std::string& out, char32_t c);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// UTF-8 as UTF-16 units (invalid sequences as U+FFFD), and UTF-16 units as
// UTF-8 (an unpaired surrogate as U+FFFD): the clipboard's text forms.
[[nodiscard]] std::u16string utf8_to_utf16(std::string_view text);
[[nodiscard]] std::string utf16_to_utf8_lossy(std::u16string_view units);
// Code points as UTF-8; a surrogate or anything past U+10FFFF as U+FFFD.
[[nodiscard]] std::string utf32_to_utf8_lossy(std::u32string_view chars);

}  // namespace halvern::base
