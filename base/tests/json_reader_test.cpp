/*
 * Feeds small JSON texts to the reader and compares what comes out: a value, or an error whose
 * display() text ends in a line and column. Tables drive the refusals and the numbers; escapes,
 * member order and nesting depth follow. The last test sends parsed values on through to_string,
 * so it depends on the reader and the writer agreeing on one form.
 */
#include "base/json/reader.hpp"

#include <gtest/gtest.h>

#include "base/json/writer.hpp"

namespace halvern::base::json {
namespace {

TEST(JsonReader, SyntaxErrorsCarryTheirPosition) {
    struct Row {
        std::string_view text, error;
    };
    const Row rows[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.a", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\uD800\\\\\"", "unexpected end of hex escape at line 1 column 9"},  // "\uD800\\"
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"@", "expected value at line 1 column 1"},
        {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
        {"[\n1,\n\n]", "trailing comma at line 4 column 1"},
        {"{\r\n\"a\":x}", "expected value at line 2 column 5"},  // a carriage return is a column
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto v = parse(row.text);
        // Has to be an ASSERT: error() may be called only when no value is held.
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().display(), row.error);
    }
}

TEST(JsonReader, NumbersKeepIntegersApartFromReals) {
    struct Row {
        std::string_view text;
        Value expected;
    };
    // Without fraction or exponent, a number is unsigned if it fits, signed if negative, and a
    // real once it leaves the 64-bit range: 18446744073709551615 stays an integer, one more
    // becomes a real. `-0` is a real because integers have no negative zero. Too small a magnitude
    // rounds to zero, while 1e400 is an error; a zero mantissa stays zero whatever its exponent.
    const Row rows[] = {
        {"0", Value(std::uint64_t{0})},
        {"18446744073709551615", Value(std::uint64_t{18446744073709551615ULL})},
        {"18446744073709551616", Value(18446744073709551616.0)},
        {"-1", Value(std::int64_t{-1})},
        {"-9223372036854775808", Value(std::int64_t{INT64_MIN})},
        {"-9223372036854775809", Value(-9223372036854775809.0)},
        {"-0", Value(-0.0)},
        {"8000.0", Value(8000.0)},
        {"1e3", Value(1000.0)},
        {"1E-2", Value(0.01)},
        {"1e-400", Value(0.0)},
        {"5e-324", Value(5e-324)},  // subnormal: kept, not flushed to zero
        {"0e999999999999", Value(0.0)},
        {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000001",
         Value(0.0)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto v = parse(row.text);
        ASSERT_TRUE(v.has_value()) << v.error().display();
        EXPECT_EQ(*v, row.expected);
    }
    // The text form shows the sign of zero, which comparing doubles cannot, since -0.0 == 0.0.
    EXPECT_EQ(parse("-0")->unexpected(), "floating point `-0.0`");
    EXPECT_EQ(parse("1e3")->unexpected(), "floating point `1000.0`");
    EXPECT_EQ(parse("7")->unexpected(), "integer `7`");
}

TEST(JsonReader, StringsResolveEscapes) {
    // The raw literal leaves the backslashes for the reader to resolve. The pair d83d, de00 joins
    // into one code point, 0x10000 + (0x3d << 10) + 0x200 = 0x1F600, written as four UTF-8 bytes.
    auto v = parse(R"("a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00")");
    ASSERT_TRUE(v.has_value()) << v.error().display();
    EXPECT_EQ(v->as_string(), "a\"b\\c/d\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(parse("\"\xd0\xbf\xd1\x80\xd0\xb8\"")->as_string(), "\xd0\xbf\xd1\x80\xd0\xb8");
}

TEST(JsonReader, ObjectsKeepOrderAndRepeatedKeys) {
    auto v = parse(R"({"b":1,"a":[true,null],"b":{"c":"d"}})");
    ASSERT_TRUE(v.has_value());
    const auto& o = v->as_object();
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o[0].first, "b");
    EXPECT_EQ(o[1].first, "a");
    EXPECT_EQ(o[2].first, "b");
    // With a repeated key, find() gives the first member, here 1 and not the later object.
    EXPECT_EQ(v->find("b")->as_u64(), 1u);
}

TEST(JsonReader, NestingLimit) {
    auto nested = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
    // Depth has to stay below the budget: 127 brackets pass and the 128th is refused at its own
    // column. In the same way a budget of 3 admits two levels, and a bare scalar needs none.
    EXPECT_TRUE(parse(nested(127)).has_value());
    auto deep = parse(nested(128));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().display(), "recursion limit exceeded at line 1 column 128");
    // A skipped value counts the same way.
    const std::string deep_text = nested(128);
    // A null destination walks the value without storing it. Failure shows as a false return, with
    // the error kept on the reader.
    Reader r(deep_text);
    EXPECT_FALSE(r.parse_value(nullptr));
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
    // A smaller budget.
    EXPECT_FALSE(parse(nested(3), 3).has_value());
    EXPECT_TRUE(parse(nested(2), 3).has_value());
    EXPECT_FALSE(parse(nested(1), 0).has_value());  // no budget: no nesting, not an unlimited one
    EXPECT_TRUE(parse("1", 0).has_value());
}

TEST(JsonReader, ParsedValuesWriteBackExactly) {
    // Byte equality holds only for texts already in the writer's form: no spaces, shortest reals,
    // and `.0` on whole reals so that they read back as reals.
    const std::string_view texts[] = {
        R"({"a":1,"b":[true,false,null],"c":{"d":"e\n"},"f":-5,"g":1.5,"h":{},"i":[]})",
        R"([1e21,1e-7,0.1,1.0,-0.0,123456.789,1e16,1000000000000000.0,0.00001,1e-6])",
    };
    for (auto text : texts) {
        SCOPED_TRACE(text);
        auto v = parse(text);
        ASSERT_TRUE(v.has_value()) << v.error().display();
        EXPECT_EQ(to_string(*v), text);
    }
}

}  // namespace
}  // namespace halvern::base::json
