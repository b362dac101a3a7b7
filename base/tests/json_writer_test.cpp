/*
 * Checks the exact bytes the JSON writer produces, in pretty and compact style, and that the
 * reader takes them back. Fixed cases cover layout, escapes, the text of reals and conversion to
 * and from nlohmann values. A randomised round trip then joins writer, reader and the UTF-8
 * helpers, with utf8_lossy supplying the expected text wherever the input was not valid.
 */
#include "base/json/writer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>

#include "base/json/number.hpp"
#include "base/json/reader.hpp"
#include "base/utf8.hpp"

namespace halvern::base::json {
namespace {

TEST(JsonWriter, PrettyForm) {
    Writer w(Style::Pretty);
    // Each call returns the writer, so calls chain in document order, with key() directly before
    // the container it names. Empty containers stay on one line, as `{}` and `[]`, and no line
    // feed follows the last brace.
    w.begin_object()
        .member("device_id", "x")
        .member("bot_username", Value(nullptr))
        .key("game")
        .begin_object()
        .member("exe_path", "C:\\Games\\a.exe")
        .end_object()
        .key("empty")
        .begin_object()
        .end_object()
        .key("list")
        .begin_array()
        .u64(1)
        .u64(2)
        .end_array()
        .key("none")
        .begin_array()
        .end_array()
        .end_object();
    EXPECT_EQ(w.str(),
              "{\n"
              "  \"device_id\": \"x\",\n"
              "  \"bot_username\": null,\n"
              "  \"game\": {\n"
              "    \"exe_path\": \"C:\\\\Games\\\\a.exe\"\n"
              "  },\n"
              "  \"empty\": {},\n"
              "  \"list\": [\n"
              "    1,\n"
              "    2\n"
              "  ],\n"
              "  \"none\": []\n"
              "}");
    Writer empty(Style::Pretty);
    empty.begin_object().end_object();
    EXPECT_EQ(empty.str(), "{}");
}

TEST(JsonWriter, CompactFormAndEscapes) {
    Writer w;
    w.begin_object().member("s", std::string("q\"b\\\b\f\n\r\t\x01\x1f\x7f\xc3\xa9")).member("n", std::int64_t{-3}).end_object();
    EXPECT_EQ(w.str(), "{\"s\":\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\",\"n\":-3}");
}

TEST(JsonWriter, RealsInShortestForm) {
    struct Row {
        double value;
        std::string_view text;
    };
    // Plain notation runs from 0.00001 up to, but not including, 1e16; outside that range the
    // exponent form is used. So 1e15 prints as 1000000000000000.0 while 1e16 and 1e-6 keep their
    // exponents. Whole values in plain notation carry `.0`, which keeps them apart from integers.
    const Row rows[] = {
        {1e21, "1e21"},      {1e-7, "1e-7"},           {0.1, "0.1"},
        {1.0, "1.0"},        {-0.0, "-0.0"},           {0.0, "0.0"},
        {1e16, "1e16"},      {1e15, "1000000000000000.0"}, {0.00001, "0.00001"},
        {0.000001, "1e-6"},  {1.5e-7, "1.5e-7"},       {123456.789, "123456.789"},
        {1.2345678901234568e17, "1.2345678901234568e17"}, {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"}, {-2.5, "-2.5"}, {100.0, "100.0"},
    };
    for (const auto& row : rows) EXPECT_EQ(format_f64(row.value), row.text) << row.text;
}

TEST(JsonWriter, NlohmannValuesUseTheSameForms) {
    // ordered_json keeps `z` ahead of `a`; the default nlohmann::json would sort the keys and
    // change the text.
    auto j = nlohmann::ordered_json::parse(R"({"z":1e21,"a":[1,-2,"x"],"m":null})");
    EXPECT_EQ(to_string(j), R"({"z":1e21,"a":[1,-2,"x"],"m":null})");
    auto back = from_nlohmann(j);
    EXPECT_EQ(to_string(back), to_string(j));
    EXPECT_EQ(to_nlohmann(back), j);
}

TEST(JsonWriter, WhateverItWritesTheReaderReadsBack) {
    // Random bytes as a key and a value, biased towards the bytes that make
    // or break UTF-8: valid text comes back as it was, invalid text as its
    // U+FFFD form, and writing what was read gives the same bytes.
    std::mt19937 random(61);
    const unsigned char pool[] = {'a', '"', '\\', 0x01, 0x7f, 0x80, 0xbf, 0xc0, 0xc3, 0xa9, 0xe0,
                                  0xed, 0xa0, 0xef, 0xbf, 0xbd, 0xf0, 0x90, 0xf4, 0x8f, 0xf5, 0xff};
    // Both bounds are inclusive, hence the -1. Lengths start at 0, so empty keys and texts are
    // tried as well.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof pool - 1);
    std::uniform_int_distribution<std::size_t> length(0, 12);
    auto bytes = [&] {
        std::string out;
        for (std::size_t n = length(random); n > 0; --n) out += static_cast<char>(pool[pick(random)]);
        return out;
    };
    std::size_t repaired = 0;
    for (int round = 0; round < 5000; ++round) {
        const std::string key = bytes();
        const std::string text = bytes();
        Writer w;
        w.begin_object().member(key, text).end_object();
        auto read = parse(w.str());
        ASSERT_TRUE(read) << round;
        ASSERT_TRUE(read->is_object());
        // Looked up by the repaired key, because the writer has already replaced any bad bytes in
        // it. The pointer leads into `read`, which has to outlive it.
        const Value* got = read->find(utf8_lossy(key));
        ASSERT_NE(got, nullptr) << round;
        ASSERT_TRUE(got->is_string());
        EXPECT_EQ(got->as_string(), utf8_lossy(text)) << round;
        // On valid text the repair must change nothing, so the original bytes are expected too.
        if (is_valid_utf8(text)) {
            EXPECT_EQ(got->as_string(), text);
        } else {
            ++repaired;
        }
        EXPECT_EQ(to_string(*read), w.str()) << round;
    }
    // Guards against the test passing without having tried the repair path.
    EXPECT_GT(repaired, 100u);  // the pool makes invalid text often
}

TEST(JsonWriter, InvalidUtf8IsWrittenWithReplacements) {
    Writer w;
    // The stray 0xff and the cut-off 0xc3 at the end each become one U+FFFD. The space after \xff
    // also ends the hex escape, which would otherwise take in the `b`.
    w.string(std::string("a\xff b\xc3"));
    EXPECT_EQ(w.str(), "\"a\xef\xbf\xbd b\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace halvern::base::json
