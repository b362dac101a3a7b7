#pragma once
// The line filter every log piece of an automatic report passes: the lines
// inside the piece's time bounds with their continuations, minus every line
// that carries keyboard details, with the account folder in paths written
// as "<user>". One pass over the bytes, no regular expressions; only kept
// lines are copied.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::app::diagnostics::auto_reports {

inline constexpr std::uint64_t kNoUpperBound = std::numeric_limits<std::uint64_t>::max();

struct FilteredPiece {
    std::string text;  // valid UTF-8: each invalid sequence became U+FFFD
    std::uint64_t kept = 0;
    std::uint64_t too_old = 0;
    std::uint64_t too_new = 0;
    std::uint64_t key_lines = 0;
    std::uint64_t orphans = 0;  // continuations before the first stamped line
    std::uint64_t masked = 0;   // kept lines with an account folder replaced
};

// The Unix milliseconds of the UTC stamp a line starts with
// ("2026-03-01T10:00:00.123456Z"): fraction truncated to the millisecond, a
// day past its month's end and second 60 run on; no offset, nothing before
// 1970.
[[nodiscard]] std::optional<std::uint64_t> parse_line_time(std::string_view line);

// A line that names keys: one of the key-name target, one with a "combo=",
// "hotkey=" or "vk=" field, or one with a key code name as a word.
[[nodiscard]] bool is_key_line(std::string_view line);

// True when `needle` occurs at the text's start or behind a character that
// is not an ASCII letter or digit.
[[nodiscard]] bool contains_at_word_start(std::string_view text, std::string_view needle);

// True for a word that is a key code name ("KeyA", "F12", "End", ...).
[[nodiscard]] bool is_key_name(std::string_view word);

// The lines of `piece` stamped within [since_ms, until_ms] with their
// continuations, key lines dropped, account folders masked.
[[nodiscard]] FilteredPiece filter_piece_lines(std::string_view piece, std::uint64_t since_ms,
                                               std::uint64_t until_ms);

// Appends `line` with every account folder name in its paths (behind
// "\Users\" in any case, or "/home/") written as "<user>"; true when one
// was replaced.
bool append_masked_line(std::string_view line, std::string& out);

}  // namespace halvern::app::diagnostics::auto_reports
