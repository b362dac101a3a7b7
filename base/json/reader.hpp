#pragma once
// The JSON text reader: RFC 8259 syntax, read in one pass over the text with
// the current position known at every step, so that every error can say
// where reading stopped. It gives the primitives the record decoders are
// made of, and whole values (`parse_value`) for fields that take any JSON.
//
// Errors keep the texts of the established JSON readers ("EOF while parsing a
// value", "expected `,` or `}`", "trailing characters", …) with the position
// " at line L column C" (line from 1, byte column within the line).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/error.hpp"
#include "base/json/value.hpp"

namespace halvern::base::json {

// Arrays and objects may nest 127 levels; the 128th fails.
inline constexpr std::uint32_t kDefaultDepthBudget = 128;

class Reader {
public:
    explicit Reader(std::string_view text, std::uint32_t depth_budget = kDefaultDepthBudget)
        : text_(text), depth_left_(depth_budget) {}

    // Skips white space and returns the next byte without taking it, or
    // nothing at the end of the text.
    [[nodiscard]] std::optional<unsigned char> peek_ws();
    [[nodiscard]] std::optional<unsigned char> peek() const {
        if (index_ >= text_.size()) return std::nullopt;
        return static_cast<unsigned char>(text_[index_]);
    }
    void eat() { ++index_; }
    [[nodiscard]] std::size_t index() const { return index_; }

    // Sets the error at the position after the last byte taken (`fail`) or
    // at the next byte (`fail_peek`); both return false.
    bool fail(std::string message);
    bool fail_peek(std::string message);
    // Gives a position-less error the position after the last byte taken.
    void fix_position();
    [[nodiscard]] const JsonError& error() const { return *error_; }
    [[nodiscard]] bool failed() const { return error_.has_value(); }
    // Sets an error as it is (with or without a position).
    bool set_error(JsonError error);

    // Nesting: `enter` before taking "[" or "{" (fails with the recursion
    // text at that bracket), `leave` after its end.
    [[nodiscard]] bool enter();
    void leave() { ++depth_left_; }

    // After the first letter was taken: the rest of "null", "true", "false".
    [[nodiscard]] bool parse_ident(std::string_view rest);
    // After the opening quote was taken: the string's text, escapes resolved.
    [[nodiscard]] bool parse_string(std::string& out);
    // At "-" or a digit: the number as an unsigned or signed integer, or as a
    // real when it has a fraction or an exponent, is "-0", or leaves 64 bits.
    [[nodiscard]] bool parse_number(Value& out);
    // Any value; with `out` null the value is checked and skipped.
    [[nodiscard]] bool parse_value(Value* out);

    // Object members: `next_key` after "{" was taken (true with the key, false
    // at the closing brace, which is left in place; check `failed()`), then
    // `parse_colon` before the member's value, and `end_object` at the end.
    [[nodiscard]] bool next_key(std::string& key, bool& first);
    [[nodiscard]] bool parse_colon();
    [[nodiscard]] bool end_object();
    // Array elements likewise: `next_element` is true when a value follows.
    [[nodiscard]] bool next_element(bool& first);
    [[nodiscard]] bool end_array();

    // Only white space may follow.
    [[nodiscard]] bool finish();

    // The text of what the next value is, for "invalid type" errors; takes a
    // scalar value (so the error stands after it) and leaves an array or an
    // object. Sets the "invalid type: {found}, expected {expected}" error and
    // returns false.
    bool invalid_type(std::string_view expected);

private:
    struct Position {
        std::size_t line, column;
    };
    [[nodiscard]] Position position_of(std::size_t index) const;
    // The separator step shared by objects and arrays: the first byte of
    // the next item, or nothing at `close` (left in place) or on a fault.
    std::optional<unsigned char> next_item(unsigned char close, bool& first, const char* eof,
                                           const char* expected_comma_or_end);

    std::string_view text_;
    std::size_t index_ = 0;
    std::uint32_t depth_left_;
    std::optional<JsonError> error_;
};

// The whole text as one value (white space around it allowed).
[[nodiscard]] std::expected<Value, JsonError> parse(std::string_view text,
                                                    std::uint32_t depth_budget = kDefaultDepthBudget);

}  // namespace halvern::base::json
