#include "base/json/writer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json/number.hpp"

namespace halvern::base::json {
namespace {

TEST(JsonWriter, PrettyForm) {
    Writer w(Style::Pretty);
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
    auto j = nlohmann::ordered_json::parse(R"({"z":1e21,"a":[1,-2,"x"],"m":null})");
    EXPECT_EQ(to_string(j), R"({"z":1e21,"a":[1,-2,"x"],"m":null})");
    auto back = from_nlohmann(j);
    EXPECT_EQ(to_string(back), to_string(j));
    EXPECT_EQ(to_nlohmann(back), j);
}

}  // namespace
}  // namespace halvern::base::json
