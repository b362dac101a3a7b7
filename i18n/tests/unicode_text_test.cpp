#include "i18n/unicode_text.hpp"

#include <gtest/gtest.h>

namespace halvern::i18n {
namespace {

TEST(UnicodeText, Trim) {
    EXPECT_EQ(trim_unicode("\u3000\u00a0 a b\u2028\t"), "a b");
    EXPECT_EQ(trim_unicode("\u0085x\u200a"), "x");
    EXPECT_EQ(trim_unicode(" \u200b "), "\u200b");  // a zero-width space is no white space
    EXPECT_EQ(trim_unicode("   "), "");
    EXPECT_EQ(trim_unicode_end(" a  "), " a");
}

TEST(UnicodeText, LossyDecoding) {
    EXPECT_EQ(utf8_lossy("ok"), "ok");
    EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\uFFFD" "b");
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\uFFFD");         // cut short: one replacement
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate
    EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\uFFFD\uFFFD");  // overlong
    EXPECT_TRUE(is_valid_utf8("жёлтый \uFFFD"));
    EXPECT_FALSE(is_valid_utf8("\xF5\x80\x80\x80"));
    EXPECT_EQ(code_point_count("жж\xff"), 3u);
}

TEST(UnicodeText, WindowClassesCompareTrimmedAndWithoutAsciiCase) {
    EXPECT_TRUE(same_window_class("\u00a0UnrealWindow\t", "unrealwindow"));
    EXPECT_TRUE(same_window_class("", " "));
    EXPECT_FALSE(same_window_class("Unreal Window", "UnrealWindow"));  // inner blanks count
    EXPECT_FALSE(same_window_class("\u00c9cran", "\u00e9cran"));       // only ASCII letters fold
    EXPECT_EQ(normal_window_class(" SDL_App "), "sdl_app");
}

}  // namespace
}  // namespace halvern::i18n
