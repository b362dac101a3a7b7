#include "protocol/input_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvern::protocol {
namespace {

using namespace input;

InputMessage read_ok(std::string_view text) {
    auto m = decode_input_message(text);
    EXPECT_TRUE(m.has_value()) << text << ": " << (m ? "" : m.error().display());
    return m ? *m : InputMessage{};
}

TEST(InputMessage, AcceptedMessagesReadAsTheirKind) {
    struct Row {
        std::string text;
        InputMessage expected;
    };
    const Row rows[] = {
        {R"({"x":0.5,"y":0.25,"t":"m"})", Move{0.5, 0.25}},
        {R"({"t":"m","x":1,"y":0})", Move{1.0, 0.0}},
        {R"({"t":"m","x":0,"y":0,"z":[1,{"a":2}]})", Move{0, 0}},
        {"{\"t\":\"m\",\"x\":0,\"y\":0}  \n\r\t", Move{0, 0}},
        {R"(["m",0.5,0.5])", Move{0.5, 0.5}},
        {R"({"t":"ra","x":1})", ReleaseAll{}},
        {R"(["ra"])", ReleaseAll{}},
        {R"({"t":"d","b":7})", Down{7}},
        {R"({"t":"u","b":255})", Up{255}},
        {R"({"t":"w"})", Wheel{0.0, 0.0, std::nullopt, std::nullopt}},
        {R"(["w"])", Wheel{}},
        {R"({"t":"w","dx":-3,"dy":1.5,"mode":1,"game":true})", Wheel{-3.0, 1.5, 1, true}},
        {R"({"t":"w","mode":null,"game":null})", Wheel{}},
        {R"(["r",0.1,0.2])", Rel{0.1, 0.2, std::nullopt, std::nullopt, std::nullopt}},
        {R"({"t":"r","dx":0,"dy":0,"x":null,"y":null})", Rel{}},
        {R"({"t":"r","dx":0.01,"dy":-2,"s":4294967295,"x":0,"y":1})", Rel{0.01, -2, 4294967295u, 0.0, 1.0}},
        {R"({"t":"k","d":1,"code":"KeyA"})", Key{1, "KeyA", std::nullopt, std::nullopt, KeyOrigin::None}},
        {R"({"t":"k","d":1,"code":"KeyA","src":7})", Key{1, "KeyA", {}, {}, KeyOrigin::Other}},
        {R"({"t":"k","d":1,"code":"KeyA","src":"Cell"})", Key{1, "KeyA", {}, {}, KeyOrigin::Other}},
        {R"({"t":"k","d":1,"code":"KeyA","src":"cell"})", Key{1, "KeyA", {}, {}, KeyOrigin::Cell}},
        {R"({"t":"k","d":0,"code":"KeyA","src":"sheet"})", Key{0, "KeyA", {}, {}, KeyOrigin::Sheet}},
        {R"({"t":"k","d":1,"code":"KeyA","src":null})", Key{1, "KeyA", {}, {}, KeyOrigin::None}},
        {R"({"t":"k","d":1,"code":"KeyA","src":{"a":[]}})", Key{1, "KeyA", {}, {}, KeyOrigin::Other}},
        {R"({"t":"k","d":1,"code":"KeyA","mods":{}})", Key{1, "KeyA", {}, Mods{}, KeyOrigin::None}},
        {R"({"t":"k","d":1,"code":"KeyA","mods":null})", Key{1, "KeyA", {}, std::nullopt, KeyOrigin::None}},
        {R"({"t":"k","d":1,"code":"KeyA","mods":{"ctrl":true,"fn":true}})",
         Key{1, "KeyA", {}, Mods{true, false, false, false}, KeyOrigin::None}},
        {R"(["k",0,"ShiftLeft","Shift",{"shift":true,"meta":true},"cell"])",
         Key{0, "ShiftLeft", "Shift", Mods{false, false, true, true}, KeyOrigin::Cell}},
        {R"({"t":"k","d":2,"code":"KeyA"})", Key{2, "KeyA", {}, {}, KeyOrigin::None}},  // a limit, not the reader
        {R"({"t":"combo","name":"ctrl_alt_del"})", Combo{"ctrl_alt_del"}},
        {R"({"t":"text","text":"a\u00e9\n","game":false})", Text{"a\xc3\xa9\n", false}},
        {R"({"t":"q","q":"+720"})", Quality{"+720"}},
        {R"({"t":"vl","jbuf_ms":12.5,"frames":30,"jitter_ms":70000})", ViewerLatency{12.5, 30, 70000}},
        {R"({"t":"kf"})", KeyframeRequest{}},
        {R"({"t":"kf","reason":"freeze"})", KeyframeRequest{"freeze"}},
        {R"({"t":"vis","hidden":true})", Visibility{true, std::nullopt}},
        {R"({"t":"cb_sync","on":false})", ClipboardSync{false}},
        {R"({"t":"cb_set","id":1,"i":0,"n":2,"text":"x"})", ClipboardChunk{1, 0, 2, "x"}},
        {R"({"t":"vv"})", ViewerVideo{}},
        {R"({"t":"vv","frames_decoded":null})", ViewerVideo{}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(read_ok(row.text), row.expected);
    }
}

TEST(InputMessage, ViewerVideoFieldsAtTheTopLevel) {
    auto m = read_ok(
        R"({"fps":29.97,"t":"vv","frames_received":18446744073709551615,"width":4294967295,"ready_state":4,)"
        R"("paused":true,"engine":"webkit","extra":{"deep":[1,2]},"jbuf_min_ms":30,"auto_reconnects":2})");
    const auto& v = std::get<ViewerVideo>(m);
    EXPECT_EQ(v.fps, 29.97);
    EXPECT_EQ(v.frames_received, 18446744073709551615ull);
    EXPECT_EQ(v.width, 4294967295u);
    EXPECT_EQ(v.ready_state, 4);
    EXPECT_EQ(v.paused, true);
    EXPECT_EQ(v.engine, "webkit");
    EXPECT_EQ(v.jbuf_min_ms, 30.0);
    EXPECT_EQ(v.auto_reconnects, 2u);
    EXPECT_FALSE(v.frames_decoded.has_value());
    EXPECT_EQ(std::get<ViewerVideo>(read_ok(R"({"t":"vv","fps":30})")).fps, 30.0);
}

TEST(InputMessage, RefusalsCarryTheReadersText) {
    const std::string tags =
        "expected one of `m`, `r`, `w`, `d`, `u`, `k`, `combo`, `text`, `ra`, `q`, `vl`, `vv`, `kf`, `vis`, "
        "`cb_sync`, `cb_set`";
    struct Row {
        std::string text, error;
    };
    const Row rows[] = {
        {R"({"t":"m","x":0.5})", "missing field `y`"},
        {R"({"t":"m","x":0.5,"y":0.5,"x":0.1})", "duplicate field `x`"},
        {R"({"t":"m","t":"m","x":0,"y":0})", "duplicate field `t` at line 1 column 12"},
        {R"({"t":"M","x":0,"y":0})", "unknown variant `M`, " + tags + " at line 1 column 8"},
        {R"({"x":0,"y":0})", "missing field `t` at line 1 column 13"},
        {R"({"t":7})", "invalid type: integer `7`, expected variant identifier at line 1 column 6"},
        {R"("m")", "invalid type: string \"m\", expected internally tagged enum InputMessage at line 1 column 3"},
        {"12", "invalid type: integer `12`, expected internally tagged enum InputMessage at line 1 column 2"},
        {"null", "invalid type: null, expected internally tagged enum InputMessage at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
        {R"({"t":"d","b":1.0})", "invalid type: floating point `1.0`, expected u8"},
        {R"({"t":"d","b":"1"})", "invalid type: string \"1\", expected u8"},
        {R"({"t":"d","b":256})", "invalid value: integer `256`, expected u8"},
        {R"({"t":"d","b":-1})", "invalid value: integer `-1`, expected u8"},
        {R"({"t":"w","dx":null})", "invalid type: null, expected f64"},
        {R"({"t":"w","mode":1.5})", "invalid type: floating point `1.5`, expected u8"},
        {R"({"t":"m","x":"0.5","y":0})", "invalid type: string \"0.5\", expected f64"},
        {R"({"t":"m","x":null,"y":0})", "invalid type: null, expected f64"},
        {R"({"t":"r","dx":0,"dy":0,"s":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"t":"r","dx":0,"dy":0,"s":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"t":"k","d":1,"code":"KeyA","mods":{"ctrl":null}})", "invalid type: null, expected a boolean"},
        {R"({"t":"k","d":1,"code":"KeyA","mods":{"alt":true,"alt":false}})", "duplicate field `alt`"},
        {R"({"t":"k","d":1,"code":"KeyA","mods":true})", "invalid type: boolean `true`, expected struct Mods"},
        {R"({"t":"k","d":1})", "missing field `code`"},
        {R"({"t":"vis","hidden":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"t":"cb_set","id":1,"i":0,"n":1})", "missing field `text`"},
        {R"({"t":"text"})", "missing field `text`"},
        {R"({"t":"vl","jbuf_ms":1,"frames":1.0,"jitter_ms":1})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"t":"vv","frames_received":30.0})", "invalid type: floating point `30.0`, expected u64"},
        {R"({"t":"vv","frames_received":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"t":"vv","width":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"t":"vv","ready_state":256})", "invalid value: integer `256`, expected u8"},
        {R"({"t":"vv","paused":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"t":"vv","engine":"gecko","engine":"webkit"})", "duplicate field `engine`"},
        {R"({"t":"m","x":0,"y":0}x)", "trailing characters at line 1 column 22"},
        {R"({"t":"m","x":0,"y":0}{})", "trailing characters at line 1 column 22"},
        {R"({"t":"m","x":0 "y":0})", "expected `,` or `}` at line 1 column 16"},
        {R"({"t":"m","x":1e999,"y":0})", "number out of range at line 1 column 18"},
        {R"(["m",0.5])", "invalid length 1, expected struct variant InputMessage::Move with 2 elements"},
        {R"(["m",0.5,0.5,1])", "invalid length 3, expected 2 elements in sequence"},
        {R"(["k",1])", "invalid length 1, expected struct variant InputMessage::Key with 5 elements"},
        {R"(["ra",1])", "invalid length 1, expected 0 elements in sequence"},
        {"[]", "missing field `t` at line 1 column 2"},
        {R"([7])", "invalid type: integer `7`, expected variant identifier at line 1 column 2"},
        // Values echoed from the message keep no control character.
        {R"({"t":"a\nb\u0008"})", "unknown variant `a\\nb\\u{8}`, " + tags + " at line 1 column 17"},
        {R"({"t":"m","x":"\r","y":0})", "invalid type: string \"\\r\", expected f64"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto m = decode_input_message(row.text);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().display(), row.error);
    }
}

TEST(InputMessage, NestingBeyondTheLimitIsRefused) {
    auto nested = [](int depth) {
        return R"({"t":"m","x":0,"y":0,"z":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    EXPECT_TRUE(decode_input_message(nested(126)).has_value());
    auto deep = decode_input_message(nested(127));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(InputMessage, Limits) {
    const std::string units32(32, 'a');
    const std::string emoji = "\xF0\x9F\x98\x80";  // outside the BMP: 2 UTF-16 units, 1 character
    struct Row {
        std::string text;
        std::optional<std::string_view> reason;
    };
    const std::string d_reason = "k: d is 1 (down) or 0 (up)";
    const std::string key_reason = "k: code and key are at most 32 UTF-16 units each";
    const std::string together = "r: x and y come together or not at all";
    const std::string fraction = "r: x and y are fractions of the screen, in [0, 1]";
    const std::string why = "vis: why is at most 32 characters";
    const Row rows[] = {
        {R"({"t":"k","d":2,"code":"KeyA"})", d_reason},
        {R"({"t":"k","d":2,"code":")" + units32 + "a\"}", d_reason},  // d is checked first
        {R"({"t":"k","d":1,"code":")" + units32 + "\"}", std::nullopt},
        {R"({"t":"k","d":1,"code":")" + units32 + "a\"}", key_reason},
        {R"({"t":"k","d":1,"code":")" + std::string(30, 'a') + emoji + "\"}", std::nullopt},
        {R"({"t":"k","d":1,"code":")" + std::string(31, 'a') + emoji + "\"}", key_reason},
        {R"({"t":"k","d":0,"code":"KeyA","key":")" + units32 + "\"}", std::nullopt},
        {R"({"t":"k","d":0,"code":"KeyA","key":")" + units32 + "b\"}", key_reason},
        {R"({"t":"k","d":0,"code":"KeyA","key":"\ud83d\ude00)" + std::string(31, 'a') + "\"}", key_reason},
        {R"({"t":"r","dx":0.01,"dy":0,"x":0.5})", together},
        {R"({"t":"r","dx":0.01,"dy":0,"y":0.5})", together},
        {R"({"t":"r","dx":0.01,"dy":0,"y":7})", together},
        {R"({"t":"r","dx":0,"dy":0,"x":0,"y":1})", std::nullopt},
        {R"({"t":"r","dx":0,"dy":0,"x":1.0001,"y":0})", fraction},
        {R"({"t":"r","dx":0,"dy":0,"x":0,"y":-0.0001})", fraction},
        {R"({"t":"r","dx":0,"dy":0,"x":-0.0,"y":1e0})", std::nullopt},
        {R"({"t":"r","dx":5,"dy":-5})", std::nullopt},
        {R"({"t":"vis","hidden":true,"why":")" + [&] {
             std::string s;
             for (int i = 0; i < 32; ++i) s += emoji;
             return s;
         }() + "\"}",
         std::nullopt},
        {R"({"t":"vis","hidden":true,"why":")" + std::string(33, 'w') + "\"}", why},
        {R"({"t":"vis","hidden":false,"why":null})", std::nullopt},
        {R"({"t":"text","text":")" + std::string(5000, 'a') + "\"}", std::nullopt},  // the session's own limit
        {R"({"t":"m","x":7,"y":-7})", std::nullopt},  // positions are clamped later, not refused
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto m = read_ok(row.text);
        EXPECT_EQ(check_input_limits(m), row.reason);
    }
}

}  // namespace
}  // namespace halvern::protocol
