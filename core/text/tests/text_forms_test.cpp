/*
 * Pins the exact text forms of key ids and frame regions, and the cutting of UTF-8 by code point.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/text/frame_region.hpp"
#include "core/text/key_id.hpp"
#include "core/text/utf8.hpp"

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

TEST(FrameRegionText, WidthHeightThenCorner) {
    // The third and fourth values are printed first, as the size, and the first two follow as the
    // corner.
    EXPECT_EQ(to_text(FrameRegion{10, 20, 300, 200}), "300x200+10+20");
    EXPECT_EQ(to_text(FrameRegion{}), "0x0+0+0");
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    // The largest 32-bit value must print in full, which a signed conversion would turn into -1.
    EXPECT_EQ(to_text(FrameRegion{max, 1, max, 7}), "4294967295x7+4294967295+1");
}

TEST(Utf8, CutByCodePoint) {
    // The four characters take 1, 2, 4 and 1 bytes, so a cut after three keeps 7 bytes.
    EXPECT_EQ(cut_chars("a\u00e9\U0001F600z", 3), "a\u00e9\U0001F600");
    EXPECT_EQ(cut_chars("ab", 64), "ab");
}

}  // namespace
}  // namespace halvern::core::text
