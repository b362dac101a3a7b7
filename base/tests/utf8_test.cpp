#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace halvern::base {
namespace {

TEST(Utf8, ValidityFollowsRfc3629) {
    struct Row {
        std::string_view text;
        std::optional<std::size_t> first_invalid;
    };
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
    append_utf8(out, U'\u00e9');
    append_utf8(out, U'\U0001F600');
    EXPECT_EQ(out, "\xc3\xa9\xf0\x9f\x98\x80");
    std::size_t pos = 0;
    EXPECT_EQ(next_code_point(out, pos), U'\u00e9');
    EXPECT_EQ(next_code_point(out, pos), U'\U0001F600');
    EXPECT_EQ(pos, out.size());
    EXPECT_EQ(utf32_to_utf8_lossy(U"\u00e9\U0001F600a"), "\xc3\xa9\xf0\x9f\x98\x80" "a");
    EXPECT_EQ(utf32_to_utf8_lossy(std::u32string{U'x', char32_t{0xD800}, char32_t{0x110000}}),
              "x\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace halvern::base
