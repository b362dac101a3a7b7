#pragma once
// The failure record of the SDP grammar: a position and an ordered list of
// items, none twice. Built only while the grammar runs with error tracking
// (see core.hpp).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelago::sdp::pc {

struct ErrorItem {
    enum class Kind : std::uint8_t { Unexpected, Expected, Message };
    enum class Content : std::uint8_t { Char, Text };

    Kind kind = Kind::Message;
    Content content = Content::Text;
    char32_t ch = 0;
    std::string text;

    [[nodiscard]] static ErrorItem unexpected_char(char32_t c) { return {Kind::Unexpected, Content::Char, c, {}}; }
    [[nodiscard]] static ErrorItem unexpected_text(std::string_view t) {
        return {Kind::Unexpected, Content::Text, 0, std::string(t)};
    }
    [[nodiscard]] static ErrorItem expected_char(char32_t c) { return {Kind::Expected, Content::Char, c, {}}; }
    [[nodiscard]] static ErrorItem expected_text(std::string_view t) {
        return {Kind::Expected, Content::Text, 0, std::string(t)};
    }
    [[nodiscard]] static ErrorItem message(std::string_view t) { return {Kind::Message, Content::Text, 0, std::string(t)}; }

    friend bool operator==(const ErrorItem&, const ErrorItem&) = default;
};

struct ParseError {
    std::size_t position = 0;  // byte offset into the text
    std::vector<ErrorItem> items;

    // Adds the item unless an equal one is there.
    void add(ErrorItem item);
    // Keeps the error further into the text; at the same position appends
    // the other's items, skipping those already present.
    void merge(ParseError&& other);
    // Replaces every expected item with `label`.
    void set_expected(std::string_view label);

    [[nodiscard]] bool empty() const { return items.empty(); }
};

// "Parse error at PointerOffset(0x..)" and the items: unexpected ones, the
// expected ones on one line ("Expected a, b or c"), then the messages; every
// line ends with a line feed.
[[nodiscard]] std::string render(const ParseError& error);

}  // namespace pelago::sdp::pc
