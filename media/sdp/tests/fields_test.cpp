/*
 * Tests the pieces beneath the attribute parsers: number conversion, the small rules that read
 * from a pc::Ctx, and the error records they leave. A rule advances the context's position, puts
 * its error in err, and reports both whether it succeeded and whether it consumed input. Errors
 * are mostly compared as rendered text, so wording and item order are fixed here.
 */
#include <gtest/gtest.h>

#include "media/sdp/number.hpp"
#include "media/sdp/parser/core.hpp"
#include "media/sdp/parser/fields.hpp"
#include "media/sdp/tests/attr_helpers.hpp"

namespace pelago::sdp {
namespace {

TEST(Numbers, Conversions) {
    EXPECT_EQ(parse_unsigned<std::uint8_t>("255"), 255);
    EXPECT_EQ(parse_unsigned<std::uint8_t>("256").error(), kNumberTooLarge);
    EXPECT_EQ(parse_unsigned<std::uint8_t>("+7"), 7);
    EXPECT_EQ(parse_unsigned<std::uint8_t>("-1").error(), kInvalidDigit);
    EXPECT_EQ(parse_unsigned<std::uint8_t>("1-").error(), kInvalidDigit);
    EXPECT_EQ(parse_unsigned<std::uint8_t>("+").error(), kInvalidDigit);
    // Leading zeros do not count towards the size: twelve digits still fit a byte when the value
    // is 255.
    EXPECT_EQ(parse_unsigned<std::uint8_t>("0000012"), 12);
    EXPECT_EQ(parse_unsigned<std::uint8_t>("000000000255"), 255);
    EXPECT_EQ(parse_unsigned<std::uint8_t>("").error(), kEmptyNumber);
    // Twenty nines overflow 64 bits before the x is reached, so the size error is reported rather
    // than the bad digit.
    EXPECT_EQ(parse_unsigned<std::uint64_t>("99999999999999999999x").error(), kNumberTooLarge);
    EXPECT_EQ(parse_unsigned<std::uint8_t>("ff", 16), 255);
    EXPECT_EQ(parse_unsigned<std::uint8_t>("FF", 16), 255);
    EXPECT_EQ(parse_unsigned<std::uint8_t>("0a", 16), 10);
    EXPECT_EQ(parse_unsigned<std::uint8_t>("g0", 16).error(), kInvalidDigit);
    // Hexadecimal 100 is 256, one past the byte's range.
    EXPECT_EQ(parse_unsigned<std::uint8_t>("100", 16).error(), kNumberTooLarge);
}

TEST(Fields, Runs) {
    // Returns the text read and the bytes advanced, with a marker in place of the text on failure.
    // For "abc def" a token gives "abc" and 3, stopping before the space.
    auto run = [](std::string_view text, auto rule) {
        pc::Ctx c(text, true);
        std::string_view out;
        pc::R r = rule(c, out);
        return std::make_pair(r.ok ? std::string(out) : std::string("<fail>"), c.pos - c.begin);
    };
    EXPECT_EQ(run("abc def", pc::token), std::make_pair(std::string("abc"), std::ptrdiff_t{3}));
    EXPECT_EQ(run("a\tb c", pc::token).first, "a\tb");
    EXPECT_EQ(run(" x", pc::token).first, "<fail>");
    // Spaces on both sides are kept and the line end is left out; a line with nothing before its
    // end fails.
    EXPECT_EQ(run("  x  \r\n", pc::rest_of_line).first, "  x  ");
    EXPECT_EQ(run("\r\nx", pc::rest_of_line).first, "<fail>");
    EXPECT_EQ(run("abc123-x", pc::alnum_run).first, "abc123");
    // A two-byte UTF-8 letter counts as alphanumeric. The literal is split because a hex escape
    // takes every hex digit after it and would swallow the 7.
    EXPECT_EQ(run("\xC3\xA9" "7z", pc::alnum_run).first, "\xC3\xA9" "7z");
    EXPECT_EQ(run("_a", pc::alnum_run).first, "<fail>");
}

TEST(Fields, WhiteSpaceClass) {
    for (char32_t ch : {U'\t', U' ', U'\u00A0', U'\u3000', U'\r', U'\n'}) EXPECT_TRUE(pc::is_white_space(ch));
    for (char32_t ch : {U'a', U'0', U'_'}) EXPECT_FALSE(pc::is_white_space(ch));
    // A no-break space is skipped before an fmtp key; a line end is not.
    auto a = testing::media_attr("a=fmtp:111 minptime=10;\xC2\xA0useinbandfec=1");
    ASSERT_TRUE(a);
    EXPECT_EQ(std::get<Fmtp>(*a).params.size(), 2u);
}

TEST(Fields, LineEnds) {
    struct Row {
        const char* text;
        bool ok;
        bool consumed;
    };
    // The end of input is accepted without consuming anything. A CR without its LF fails after
    // consuming, whereas a space fails with the input untouched.
    const Row rows[] = {{"\r\n", true, true}, {"\n", true, true}, {"", true, false}, {"\rx", false, true}, {" ", false, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        pc::Ctx c(row.text, true);
        pc::R r = pc::line_end(c);
        EXPECT_EQ(r.ok, row.ok);
        EXPECT_EQ(r.consumed, row.consumed);
    }
    pc::Ctx c(" ", true);
    (void)pc::line_end(c);
    EXPECT_EQ(pc::render(c.err),
              "Parse error at PointerOffset(0x0)\nUnexpected ` `\nExpected crlf newline, lf newline or end of input\n");
}

TEST(Fields, LiteralCommitsAfterItsFirstCharacter) {
    // The first three characters match, so the failure counts as consumed. The error still points
    // to offset 0, where the literal began, though the unexpected x stands at offset 3.
    pc::Ctx partial("rtcx", true);
    pc::R r = pc::lit(partial, "rtcp");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.consumed);
    EXPECT_EQ(pc::render(partial.err), "Parse error at PointerOffset(0x0)\nUnexpected `x`\nExpected rtcp\n");
    // A mismatch on the first character consumes nothing, which leaves the input free for another
    // alternative.
    pc::Ctx other("xtcp", true);
    r = pc::lit(other, "rtcp");
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.consumed);
}

TEST(Fields, MergeKeepsTheFurtherError) {
    pc::ParseError near{1, {pc::ErrorItem::expected_char('a')}};
    pc::ParseError far{5, {pc::ErrorItem::expected_char('b')}};
    // The error at 5 replaces the one at 1 entirely, so `a` is gone from the message. Merging a
    // second error at 5 then joins the two lists and names the repeated `b` once.
    near.merge(std::move(far));
    EXPECT_EQ(near.position, 5u);
    pc::ParseError same{5, {pc::ErrorItem::expected_char('b'), pc::ErrorItem::expected_char('c')}};
    near.merge(std::move(same));
    EXPECT_EQ(pc::render(near), "Parse error at PointerOffset(0x5)\nExpected `b` or `c`\n");
    pc::ParseError three{0, {pc::ErrorItem::expected_text("x"), pc::ErrorItem::expected_text("y"),
                             pc::ErrorItem::expected_text("z")}};
    EXPECT_EQ(pc::render(three), "Parse error at PointerOffset(0x0)\nExpected x, y or z\n");
}

TEST(Fields, ARecordPastItsInPlaceItemsKeepsThemAllInOrder) {
    // A choice's merged alternatives outgrow the items a record holds in place.
    pc::ParseError wide{7, {}};
    // Eight expected words are added, with c twice, and the rendered message names c once. The
    // unexpected character is added last but rendered first.
    for (std::string_view w : {"a", "b", "c", "d", "e", "f", "g", "c"}) wide.add(pc::ErrorItem::expected_text(w));
    wide.add(pc::ErrorItem::unexpected_char('x'));
    const std::string all = "Parse error at PointerOffset(0x7)\nUnexpected `x`\nExpected a, b, c, d, e, f or g\n";
    EXPECT_EQ(pc::render(wide), all);
    // Copied before set_expected, to show that the copy keeps its own items. set_expected replaces
    // all the expected items and leaves the unexpected one.
    pc::ParseError copy = wide;
    wide.set_expected("field");
    EXPECT_EQ(pc::render(wide), "Parse error at PointerOffset(0x7)\nUnexpected `x`\nExpected field\n");
    EXPECT_EQ(pc::render(copy), all);
    pc::ParseError near{7, {pc::ErrorItem::expected_text("h")}};
    // The positions are equal, so the items are joined, with the receiver's own h ahead of the
    // merged ones.
    near.merge(std::move(copy));
    EXPECT_EQ(pc::render(near), "Parse error at PointerOffset(0x7)\nUnexpected `x`\nExpected h, a, b, c, d, e, f or g\n");
    // The record a run hands on has no items left where they came from.
    pc::ParseError taken = std::move(near);
    EXPECT_TRUE(near.empty());
    // The nine are h, the seven distinct letters a to g, and the unexpected x; the second c is not
    // stored.
    EXPECT_EQ(taken.items.size(), 9u);
}

TEST(Fields, ARefusalNamingItsValueOutlivesTheRuleThatMadeIt) {
    // 200 would fit in eight bits, so it is the limit of 127 that refuses it. The message is
    // rendered after payload_type has returned, so the value it names must not depend on that
    // call's locals.
    pc::Ctx c("200", true);
    Pt pt = 0;
    EXPECT_FALSE(pc::payload_type(c, pt).ok);
    EXPECT_NE(pc::render(c.err).find("payload type out of range (0-127): 200\n"), std::string::npos) << pc::render(c.err);
}

}  // namespace
}  // namespace pelago::sdp
