// Each argument kind against the JSON the page may send: what it accepts,
// what counts as absent, and what fails with which text.

#include <gtest/gtest.h>

#include <cmath>

#include "app/src/ground/commands/inputs.hpp"

namespace halvern::app::commands {
namespace {

enum class Kind { Text, OptText, Flag, OptFlag, Integer, OptCount, Number, OptNumber, OptCombo };

// The decoded value as text ("absent" for none), or "!" and the failure.
std::string read(Kind kind, const std::string& args) {
    platform::shell::CommandCall call;
    call.command = "cmd";
    call.args = args;
    CallInputs in(nullptr, call);
    auto show = [](const auto& step, auto&& text) -> std::string {
        if (!step) return "!" + step.error();
        return text(*step);
    };
    auto opt = [](const auto& v, auto&& text) -> std::string { return v ? text(*v) : std::string("absent"); };
    auto num = [](double d) { return std::to_string(d); };
    switch (kind) {
        case Kind::Text: return show(in.text("k"), [](const std::string& s) { return s; });
        case Kind::OptText:
            return show(in.opt_text("k"), [&](const auto& v) { return opt(v, [](const std::string& s) { return s; }); });
        case Kind::Flag: return show(in.flag("k"), [](bool b) { return std::string(b ? "true" : "false"); });
        case Kind::OptFlag:
            return show(in.opt_flag("k"),
                        [&](const auto& v) { return opt(v, [](bool b) { return std::string(b ? "true" : "false"); }); });
        case Kind::Integer: return show(in.integer("k"), [](std::int64_t i) { return std::to_string(i); });
        case Kind::OptCount:
            return show(in.opt_count("k"),
                        [&](const auto& v) { return opt(v, [](std::uint64_t u) { return std::to_string(u); }); });
        case Kind::Number: return show(in.number("k"), num);
        case Kind::OptNumber: return show(in.opt_number("k"), [&](const auto& v) { return opt(v, num); });
        case Kind::OptCombo:
            return show(in.opt_combo("k"), [&](const auto& v) {
                return opt(v, [](const Combo& c) {
                    return std::string(c.ctrl ? "C" : "") + (c.alt ? "A" : "") + (c.shift ? "S" : "") +
                           (c.win ? "W" : "") + "+" + c.code;
                });
            });
    }
    return "?";
}

struct Row {
    Kind kind;
    const char* args;
    const char* expected;
};

class ArgumentKinds : public ::testing::TestWithParam<Row> {};

TEST_P(ArgumentKinds, DecodeAsTheTableSays) {
    const auto& row = GetParam();
    EXPECT_EQ(read(row.kind, row.args), row.expected) << row.args;
}

constexpr const char* kMissing = "!command cmd missing required key k";

INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentKinds,
    ::testing::Values(
        Row{Kind::Text, R"({"k":"é"})", "é"}, Row{Kind::Text, R"({})", kMissing}, Row{Kind::Text, R"({"k":null})", kMissing},
        Row{Kind::Text, R"({"k":7})", "!invalid args `k` for command `cmd`: invalid type: integer `7`, expected a string"},
        Row{Kind::OptText, R"({"k":null})", "absent"}, Row{Kind::OptText, R"({"other":1})", "absent"},
        Row{Kind::OptText, R"({"k":""})", ""},
        Row{Kind::Flag, R"({"k":false})", "false"}, Row{Kind::Flag, R"({})", kMissing},
        Row{Kind::Flag, R"({"k":"true"})",
            "!invalid args `k` for command `cmd`: invalid type: string \"true\", expected a boolean"},
        Row{Kind::Flag, R"({"k":1})", "!invalid args `k` for command `cmd`: invalid type: integer `1`, expected a boolean"},
        Row{Kind::OptFlag, R"({"k":null})", "absent"}, Row{Kind::OptFlag, R"({"k":true})", "true"},
        // integers: the whole signed range, nothing else
        Row{Kind::Integer, R"({"k":-1})", "-1"}, Row{Kind::Integer, R"({"k":9223372036854775807})", "9223372036854775807"},
        Row{Kind::Integer, R"({"k":-9223372036854775808})", "-9223372036854775808"},
        Row{Kind::Integer, R"({"k":9223372036854775808})",
            "!invalid args `k` for command `cmd`: invalid type: integer `9223372036854775808`, expected i64"},
        Row{Kind::Integer, R"({"k":1.5})",
            "!invalid args `k` for command `cmd`: invalid type: floating point `1.5`, expected i64"},
        Row{Kind::Integer, R"({"k":1.0})",
            "!invalid args `k` for command `cmd`: invalid type: floating point `1.0`, expected i64"},
        Row{Kind::Integer, R"({"k":1e3})",
            "!invalid args `k` for command `cmd`: invalid type: floating point `1000.0`, expected i64"},
        Row{Kind::Integer, R"({"k":"42"})",
            "!invalid args `k` for command `cmd`: invalid type: string \"42\", expected i64"},
        Row{Kind::Integer, R"({"k":null})", kMissing},
        // counts: 0 to 2^64-1
        Row{Kind::OptCount, R"({"k":0})", "0"}, Row{Kind::OptCount, R"({"k":18446744073709551615})", "18446744073709551615"},
        Row{Kind::OptCount, R"({"k":-1})", "!invalid args `k` for command `cmd`: invalid type: integer `-1`, expected u64"},
        Row{Kind::OptCount, R"({"k":2.0})",
            "!invalid args `k` for command `cmd`: invalid type: floating point `2.0`, expected u64"},
        Row{Kind::OptCount, R"({})", "absent"},
        // numbers: any JSON number
        Row{Kind::Number, R"({"k":1.25})", "1.250000"}, Row{Kind::Number, R"({"k":-3})", "-3.000000"},
        Row{Kind::Number, R"({"k":2e0})", "2.000000"}, Row{Kind::Number, R"({})", kMissing},
        Row{Kind::Number, R"({"k":"1"})", "!invalid args `k` for command `cmd`: invalid type: string \"1\", expected f64"},
        Row{Kind::OptNumber, R"({"k":null})", "absent"},
        // combinations: null clears
        Row{Kind::OptCombo, R"({"k":null})", "absent"},
        Row{Kind::OptCombo, R"({"k":{"ctrl":true,"alt":false,"shift":true,"win":false,"code":"F3"}})", "CS+F3"},
        Row{Kind::OptCombo, R"({"k":{"ctrl":true,"alt":false,"shift":true,"code":"F3"}})",
            "!invalid args `k` for command `cmd`: the combination's `win` is not a boolean"},
        Row{Kind::OptCombo, R"({"k":"ctrl+F3"})",
            "!invalid args `k` for command `cmd`: invalid type: string \"ctrl+F3\", expected struct KeyComboDto"}));

TEST(ArgumentPayload, AnEmptyPayloadIsAnEmptyObjectAndABadOneFailsEveryRead) {
    EXPECT_EQ(read(Kind::OptText, ""), "absent");
    auto bad = read(Kind::OptText, R"({"k":)");
    EXPECT_TRUE(bad.starts_with("!invalid args `k` for command `cmd`: EOF while parsing a value")) << bad;
}

}  // namespace
}  // namespace halvern::app::commands
