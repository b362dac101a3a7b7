/*
 * Checks the three cleaning functions against one table of inputs, then checks the table of
 * dropped characters at the edges of its ranges. The expected values show how the functions build
 * on each other: the name is the cleaned text trimmed, and the user name also loses its leading at
 * signs.
 */
#include "core/state/text/sanitize.hpp"
#include "i18n/unicode_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace halvern::core::text {
namespace {

using Opt = std::optional<std::string>;

// One input with the result expected from each function; an empty optional means that nothing was
// left to show.
struct Case {
    const char* label;
    std::string in;
    std::string text;  // sanitize_text
    Opt name;          // sanitize_name
    Opt username;      // sanitize_username
};

class SanitizeTest : public ::testing::TestWithParam<Case> {};

TEST_P(SanitizeTest, AllThree) {
    const Case& c = GetParam();
    EXPECT_EQ(sanitize_text(c.in), c.text);
    EXPECT_EQ(sanitize_name(c.in), c.name);
    EXPECT_EQ(sanitize_username(c.in), c.username);
}

// The labels become test names, so they must be unique and hold only letters, digits and
// underscores. In "at_space_name" the user name keeps its leading blank, because trimming comes
// before the at signs are removed and is not repeated. Literals such as "a\x7f" "b" are split
// because a hex escape would otherwise take the following b as another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizeTest,
    ::testing::Values(
        Case{"plain", "Anna", "Anna", "Anna", "Anna"},
        Case{"trailing_zero_width_space", "Anna\u200B", "Anna", "Anna", "Anna"},
        Case{"rtl_override_inside", "An\u202Ena", "Anna", "Anna", "Anna"},
        Case{"tab_between_letters", "a\tb", "a b", "a b", "a b"},
        Case{"single_line_break", "\n", " ", std::nullopt, std::nullopt},
        Case{"c1_control", "a\u0085b", "a b", "a b", "a b"},
        Case{"delete", "a\x7f" "b", "a b", "a b", "a b"},
        Case{"line_separator", "a\u2028b", "a b", "a b", "a b"},
        Case{"paragraph_separator", "a\u2029b", "a b", "a b", "a b"},
        Case{"two_at_signs", "@@anna", "@@anna", "@@anna", "anna"},
        Case{"lone_at", "@", "@", "@", std::nullopt},
        Case{"lone_at_with_spaces", "  @  ", "  @  ", "@", std::nullopt},
        Case{"at_space_name", "@ anna", "@ anna", "@ anna", " anna"},
        Case{"only_invisible_and_spaces", " \u200B\u200D \uFEFF ", "   ", std::nullopt, std::nullopt},
        Case{"no_break_space", "\u00A0a\u00A0b\u00A0", "\u00A0a\u00A0b\u00A0", "a\u00A0b", "a\u00A0b"},
        Case{"ideographic_space_trimmed", "\u3000名\u3000", "\u3000名\u3000", "名", "名"},
        Case{"u2065_kept", "a\u2065b", "a\u2065b", "a\u2065b", "a\u2065b"},
        Case{"hangul_fillers", "\u3164\uFFA0\u115F", "", std::nullopt, std::nullopt},
        Case{"tag_characters", "a\U000E0041\U000E007F\U000E0001b", "ab", "ab", "ab"},
        Case{"emoji_and_combining", "e\u0301 \U0001F600", "e\u0301 \U0001F600", "e\u0301 \U0001F600",
             "e\u0301 \U0001F600"},
        Case{"invalid_utf8", "a\xff" "b", "a\uFFFD" "b", "a\uFFFD" "b", "a\uFFFD" "b"}),
    [](const auto& info) { return std::string(info.param.label); });

// An absent input gives the same result as one that cleans down to nothing, so callers cannot tell
// the two apart.
TEST(Sanitize, AbsentStaysAbsent) {
    EXPECT_EQ(sanitize_name(std::nullopt), std::nullopt);
    EXPECT_EQ(sanitize_username(std::nullopt), std::nullopt);
}

TEST(Sanitize, EveryDroppedRangeIsDroppedAtBothEnds) {
    // Repeats the ranges of kDropped in sanitize.cpp, so a change to either table must be made in
    // the other. A range added only there could pass unnoticed here.
    const char32_t bounds[][2] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
        {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x180E, 0x180E},   {0x200B, 0x200F},
        {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0x3164, 0x3164},   {0xFEFF, 0xFEFF},
        {0xFFA0, 0xFFA0},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
        {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    };
    auto utf8 = [](char32_t c) {
        std::string out;
        i18n::append_utf8(out, c);
        return out;
    };
    for (const auto& b : bounds) {
        // Only the two ends of a range are tried, and a range of one character is tried twice. The
        // letters on both sides show that nothing else is lost.
        for (char32_t c : {b[0], b[1]}) {
            SCOPED_TRACE(static_cast<unsigned>(c));
            EXPECT_EQ(sanitize_text("x" + utf8(c) + "y"), "xy");
        }
        // The neighbours outside each range are kept (unless they are
        // themselves dropped or controls).
        for (char32_t c : {b[0] - 1, b[1] + 1}) {
            std::string in = "x" + utf8(c) + "y";
            std::string out = sanitize_text(in);
            bool neighbour_dropped = false;
            for (const auto& o : bounds) neighbour_dropped |= (c >= o[0] && c <= o[1]);
            // With these ranges the condition skips just U+2029, the neighbour below U+202A, which
            // comes out as a space. U+2065, lying between two ranges, is checked and must be kept.
            if (!neighbour_dropped && c > 0x9F && c != 0x2028 && c != 0x2029) {
                SCOPED_TRACE(static_cast<unsigned>(c));
                EXPECT_EQ(out, in);
            }
        }
    }
}

}  // namespace
}  // namespace halvern::core::text
