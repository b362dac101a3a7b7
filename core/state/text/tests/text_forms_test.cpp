#include <gtest/gtest.h>

#include <limits>

#include "core/state/text/key_id.hpp"
#include "core/state/text/utf8.hpp"

namespace halvern::core::text {
namespace {

TEST(KeyIdDebug, ShowsTheStartOnACharacterBoundary) {
    struct Row {
        std::string id, shown;
    } rows[] = {
        {"abcdefghijk", "KeyId(abcdefgh\u2026)"},
        {"abcdefgh", "KeyId(abcdefgh\u2026)"},
        {"abc", "KeyId(abc\u2026)"},
        {"", "KeyId(\u2026)"},
        // The 8-byte cut would split the two-byte letter at bytes 7 and 8.
        {"abcdefg\u00e9xyz", "KeyId(abcdefg\u00e9xyz\u2026)"},
        // Here it falls right after it.
        {"abcdef\u00e9xyz", "KeyId(abcdef\u00e9\u2026)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(debug_text(KeyId{r.id}), r.shown);
    }
}

TEST(Utf8, CutByCodePoint) {
    EXPECT_EQ(cut_chars("a\u00e9\U0001F600z", 3), "a\u00e9\U0001F600");
    EXPECT_EQ(cut_chars("ab", 64), "ab");
}

}  // namespace
}  // namespace halvern::core::text
