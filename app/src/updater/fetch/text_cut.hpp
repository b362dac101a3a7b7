#pragma once
// How the updater shows texts that came from outside (versions, addresses,
// parser reasons, file names) inside its own messages: control characters
// escaped, and cut to a fixed number of characters.

#include <cstddef>
#include <string>
#include <string_view>

namespace halvern::app::updater::fetch {

// The first `n` characters, with "…" appended when the text is longer.
[[nodiscard]] std::string cut_text(std::string_view text, std::size_t n);

// `cut_text` of the text with its control characters escaped (\0, \t, \n,
// \r, others as \u{…}).
[[nodiscard]] std::string shown_text(std::string_view text, std::size_t n);

// The text quoted (backslash escapes inside the quotes); when it has more
// than `n` characters, the first `n` quoted and "…" after the closing quote.
[[nodiscard]] std::string quote_cut(std::string_view text, std::size_t n);

}  // namespace halvern::app::updater::fetch
