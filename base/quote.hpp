#pragma once
// A text written as a quoted string literal: in double quotes, with
// backslash escapes for quotes, backslashes and control characters (\n, \r,
// \t, \0, the other C0 and C1 controls and DEL as \u{hex}). Used wherever a
// message shows a value exactly as it was given.

#include <string>
#include <string_view>

namespace halvern::base {

[[nodiscard]] std::string quoted(std::string_view text);

// The text with its control characters escaped as `quoted` escapes them and
// everything else as it is (no quotes added, quotes and backslashes kept):
// what a log line shows of a message, so that no message can break the line
// or forge another.
[[nodiscard]] std::string escape_controls(std::string_view text);

// Whether `escape_controls` would change the text.
[[nodiscard]] bool has_controls(std::string_view text);

// The same two appended to `out`, for writers that build a line in one
// buffer.
void append_quoted(std::string& out, std::string_view text);
void append_escaped_controls(std::string& out, std::string_view text);

}  // namespace halvern::base
