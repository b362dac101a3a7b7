#pragma once
// Walking UTF-8 text by code point. Texts that reach the program from
// outside may hold invalid sequences; the walkers here read each maximal
// invalid subsequence as one U+FFFD, as lossy decoders do.

#include <cstddef>
#include <string>
#include <string_view>

namespace halvern::core::text {

inline constexpr char32_t kReplacement = U'\uFFFD';

// The code point that starts at `pos`, and moves `pos` past it. An invalid
// sequence gives U+FFFD and moves past its maximal invalid prefix (at least
// one byte). `pos` must be below `text.size()`.
[[nodiscard]] char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `c` (a Unicode scalar value).
void append_utf8(std::string& out, char32_t c);

// `bytes` as valid UTF-8, each invalid sequence replaced with U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The number of code points.
[[nodiscard]] std::size_t count_chars(std::string_view text);

// The first `max_chars` code points of `text` (all of it when shorter).
[[nodiscard]] std::string cut_chars(std::string_view text, std::size_t max_chars);

// Whether a character begins at byte `pos` (true at the end of the text).
[[nodiscard]] bool is_char_boundary(std::string_view text, std::size_t pos);

}  // namespace halvern::core::text
