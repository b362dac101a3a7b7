#pragma once
// Errors of the JSON reader. Syntax errors and errors found while reading a
// text carry the line (from 1) and byte column where reading stood; errors
// found when decoding an already parsed value carry none.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace halvern::base::json {

// What kind of failure an error is: the text is not JSON (`Syntax`), it is
// JSON that the record refuses (`Data`: an unknown, repeated or missing
// member, a wrong type, a value out of its form), it ends too early (`Eof`),
// or the input could not be read (`Io`).
enum class ErrorCategory { Syntax, Data, Eof, Io };

// "Syntax", "Data", "Eof", "Io".
[[nodiscard]] const char* category_name(ErrorCategory category);

// The category of one of the reader's own texts: `Eof` for the "EOF while …"
// texts, `Syntax` for the other texts of `text::`, `Data` for any other
// (the decoders' texts).
[[nodiscard]] ErrorCategory category_of_reader_text(std::string_view message);

struct JsonError {
    std::string message;
    std::size_t line = 0;  // 0: no position
    std::size_t column = 0;
    ErrorCategory category = ErrorCategory::Data;

    [[nodiscard]] bool has_position() const { return line != 0; }
    // "message at line L column C", or the message alone without a position.
    [[nodiscard]] std::string display() const;
    [[nodiscard]] Error to_error() const { return Error(display()); }
};

// The reader's fixed texts.
namespace text {
inline constexpr const char* kEofValue = "EOF while parsing a value";
inline constexpr const char* kEofList = "EOF while parsing a list";
inline constexpr const char* kEofObject = "EOF while parsing an object";
inline constexpr const char* kEofString = "EOF while parsing a string";
inline constexpr const char* kExpectedColon = "expected `:`";
inline constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr const char* kExpectedIdent = "expected ident";
inline constexpr const char* kExpectedValue = "expected value";
inline constexpr const char* kInvalidEscape = "invalid escape";
inline constexpr const char* kInvalidNumber = "invalid number";
inline constexpr const char* kNumberOutOfRange = "number out of range";
inline constexpr const char* kInvalidUnicode = "invalid unicode code point";
inline constexpr const char* kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr const char* kKeyMustBeString = "key must be a string";
inline constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr const char* kTrailingComma = "trailing comma";
inline constexpr const char* kTrailingCharacters = "trailing characters";
inline constexpr const char* kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr const char* kRecursionLimit = "recursion limit exceeded";
}  // namespace text

}  // namespace halvern::base::json
