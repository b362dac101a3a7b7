#pragma once
// The one layout of a log line, without colour and without its line break:
//
//   2026-12-15T20:15:10.123Z  INFO halvern_core::config: config: saved path=/x ms=3
//
// in two parts, so that a writer can build them on different threads: the
// head (time, level, target) and the body (the message with its control
// characters escaped, then " name=value" for each field, a text value in
// quotes when it holds a space, '"', '=' or a control character, or is
// empty).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/log/level.hpp"
#include "base/log/record.hpp"

namespace halvern::log {

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for off).
[[nodiscard]] std::string_view upper_level_name(Level level);

// "2026-12-15T20:15:10.123Z" for Unix milliseconds.
[[nodiscard]] std::string format_utc_ms(std::int64_t unix_ms);

// Writes time stamps as `format_utc_ms` does, keeping the text of the last
// second so that lines of one second only write their milliseconds.
class UtcMsStamp {
public:
    void append(std::string& out, std::int64_t unix_ms);

private:
    std::int64_t second_ = INT64_MIN;
    std::string prefix_;  // "2026-12-15T20:15:10."
};

// "<time> <LEVEL> <target>: ", the level left-aligned in five characters.
void append_line_head(std::string& out, UtcMsStamp& stamp, std::int64_t unix_ms, Level level, std::string_view target);
// The message and the fields.
void append_line_body(std::string& out, const Record& record);
// The body in its pieces, for a writer that holds the message and the
// fields in a form of its own: the message, then each field in turn.
void append_line_message(std::string& out, std::string_view message);
void append_line_field(std::string& out, std::string_view name, const FieldValue& value);
// A field whose value is text, without making a `FieldValue` of it.
void append_line_text_field(std::string& out, std::string_view name, std::string_view text);

// The head and the body of a whole record.
[[nodiscard]] std::string format_line(const Record& record);

}  // namespace halvern::log
