#include "base/json/error.hpp"

#include <fmt/format.h>

namespace halvern::base::json {

const char* category_name(ErrorCategory category) {
    switch (category) {
        case ErrorCategory::Syntax: return "Syntax";
        case ErrorCategory::Data: return "Data";
        case ErrorCategory::Eof: return "Eof";
        case ErrorCategory::Io: return "Io";
    }
    return "Data";
}

ErrorCategory category_of_reader_text(std::string_view message) {
    if (message.starts_with("EOF while")) return ErrorCategory::Eof;
    static constexpr const char* kSyntax[] = {
        text::kExpectedColon,      text::kExpectedListCommaOrEnd, text::kExpectedObjectCommaOrEnd,
        text::kExpectedIdent,      text::kExpectedValue,          text::kInvalidEscape,
        text::kInvalidNumber,      text::kNumberOutOfRange,       text::kInvalidUnicode,
        text::kControlCharacter,   text::kKeyMustBeString,        text::kLoneSurrogate,
        text::kTrailingComma,      text::kTrailingCharacters,     text::kUnexpectedEndOfHexEscape,
        text::kRecursionLimit,
    };
    for (const char* t : kSyntax) {
        if (message == t) return ErrorCategory::Syntax;
    }
    return ErrorCategory::Data;
}

std::string JsonError::display() const {
    if (!has_position()) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace halvern::base::json
