/*
 * Checks UTF-8 validation, lossy conversion and the trimming of white space against tables of
 * exact bytes. Validation is asked in two ways, over a whole text and sequence by sequence, and
 * both must agree. The tables lean on the edges, where an off-by-one would show: overlong and cut
 * sequences, surrogates, the last code point, and the neighbours of each white space range.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace halvern::base {
namespace {

TEST(Utf8, ValidityFollowsRfc3629) {
    struct Row {
        std::string_view text;
        std::optional<std::size_t> first_invalid;
    };
    // The offset is where the broken sequence begins, not where it goes wrong: "abc" and a cut
    // three-byte sequence give 3, although the text ends at 5.
    const Row rows[] = {
        {"plain ascii text, long enough for the fast path", std::nullopt},
        {"\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", std::nullopt},  // Cyrillic
        {"\xf0\x9f\x98\x80", std::nullopt},                                  // U+1F600
        {"\xef\xbf\xbd", std::nullopt},                                      // a real U+FFFD
        {"ab\xc0\xaf", 2},                                                   // overlong "/"
        {"\xed\xa0\x80", 0},                                                 // a surrogate
        {"\xf4\x90\x80\x80", 0},                                             // past U+10FFFF
        {"abc\xe2\x82", 3},                                                  // cut short
        {"\x80", 0},                                                         // a lone continuation
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(first_invalid_utf8(row.text), row.first_invalid);
        std::size_t pos = 0;
        bool all_sequences_valid = true;
        while (pos < row.text.size()) {
            std::size_t n = utf8_sequence_length(row.text, pos);
            // Zero marks a sequence that is not valid. The walk must stop there, as adding 0 to
            // pos would loop forever.
            if (n == 0) {
                all_sequences_valid = false;
                break;
            }
            pos += n;
        }
        EXPECT_EQ(all_sequences_valid, !row.first_invalid.has_value());
    }
}

TEST(Utf8, LossyDecodingAndEncoding) {
    EXPECT_EQ(utf8_lossy("a\xffz"), "a\xef\xbf\xbdz");
    std::string out;
    // U+00E9 takes two bytes: 0xc0 with the top bits 3 gives c3, and 0x80 with the low six bits
    // 0x29 gives a9.
    append_utf8(out, U'\u00e9');
    append_utf8(out, U'\U0001F600');
    EXPECT_EQ(out, "\xc3\xa9\xf0\x9f\x98\x80");
    std::size_t pos = 0;
    // Each call moves pos past what it read: 0 to 2, then to 6, the end.
    EXPECT_EQ(next_code_point(out, pos), U'\u00e9');
    EXPECT_EQ(next_code_point(out, pos), U'\U0001F600');
    EXPECT_EQ(pos, out.size());
    // The literal is split before "a" because a is a hex digit and would be read as part of the
    // \x80 escape.
    EXPECT_EQ(utf32_to_utf8_lossy(U"\u00e9\U0001F600a"), "\xc3\xa9\xf0\x9f\x98\x80" "a");
    // Built from numbers, since a character literal cannot name a surrogate or a value past
    // U+10FFFF. Each becomes one U+FFFD, three bytes.
    EXPECT_EQ(utf32_to_utf8_lossy(std::u32string{U'x', char32_t{0xD800}, char32_t{0x110000}}),
              "x\xef\xbf\xbd\xef\xbf\xbd");
}

// Trimming takes exactly the White_Space code points off the ends, whole
// sequences only: the neighbours of each range stay, and so do what lies
// between words and bytes that are not UTF-8.
TEST(Utf8, TrimTakesOnlyWhiteSpaceOffTheEnds) {
    struct Row {
        const char* name;
        std::string_view text, trimmed, end_trimmed;
    };
    // In the last row the stray byte at the end shields the space before it: trimming stops at the
    // first thing that is not white space, valid or not.
    const Row rows[] = {
        {"empty", "", "", ""},
        {"only white space", " \t\n\v\f\r", "", ""},
        {"ASCII around a word", "  a b \t", "a b", "  a b"},
        {"NEL, NBSP and the ideographic space", "\u0085\u00a0x\u3000", "x", "\u0085\u00a0x"},
        {"the ogham space mark and the line and paragraph separators", "\u1680\u2028x\u2029", "x", "\u1680\u2028x"},
        {"the range U+2000 to U+200A and its neighbours", "\u2000\u200ax\u200a\u2000", "x", "\u2000\u200ax"},
        {"U+200B and U+1FFF are no white space", "\u200bx\u1fff", "\u200bx\u1fff", "\u200bx\u1fff"},
        {"the narrow and medium spaces", "\u202fx\u205f", "x", "\u202fx"},
        {"U+FEFF is no white space", "\ufeffx ", "\ufeffx", "\ufeffx"},
        {"a broken sequence stays", " \xe2\x80 ", "\xe2\x80", " \xe2\x80"},
        {"a broken sequence after a space at the end stays", "x \xc2", "x \xc2", "x \xc2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(trim_unicode(row.text), row.trimmed);
        EXPECT_EQ(trim_unicode_end(row.text), row.end_trimmed);
    }
    // Both ends of each range and the single code points. They are held as integers so that a
    // failure prints the number in hex.
    for (std::uint32_t c : {0x09u, 0x0du, 0x20u, 0x85u, 0xa0u, 0x1680u, 0x2000u, 0x200au, 0x2028u, 0x2029u, 0x202fu,
                            0x205fu, 0x3000u}) {
        EXPECT_TRUE(is_unicode_whitespace(static_cast<char32_t>(c))) << std::hex << c;
    }
    for (std::uint32_t c : {0x08u, 0x0eu, 0x1fu, 0x84u, 0x86u, 0x1fffu, 0x200bu, 0x2027u, 0x202au, 0x205eu, 0x3001u,
                            0xfeffu, 0xfffdu}) {
        EXPECT_FALSE(is_unicode_whitespace(static_cast<char32_t>(c))) << std::hex << c;
    }
}

}  // namespace
}  // namespace halvern::base
