#pragma once
// The pure steps of a report on request: the owner's comment cleaned, and
// the size cap chosen from whether this PC is bound to anyone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::app::diagnostics {

inline constexpr std::size_t COMMENT_MAX_CHARS = 500;

// Control characters out (tab, line feed and carriage return stay), white
// space trimmed, the first 500 characters kept, the end trimmed again;
// none when nothing is left.
[[nodiscard]] std::optional<std::string> clean_comment(std::string_view comment);
// Characters (Unicode scalar values) of a valid UTF-8 text.
[[nodiscard]] std::size_t char_count(std::string_view text);
// The first `n` characters.
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t n);

struct CapChoice {
    std::uint64_t cap = 0;
    std::string_view why;
};
// `heard`: a binding list came in this run; `bound_now`: its people;
// `last_list`: the people of the list read at launch, when one counts.
[[nodiscard]] CapChoice choose_cap(bool heard, std::uint64_t bound_now, std::optional<std::uint64_t> last_list);

}  // namespace halvern::app::diagnostics
