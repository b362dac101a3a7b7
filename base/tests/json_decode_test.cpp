/*
 * Pins how JSON becomes C++ records, enumerations and tagged message unions, down to the exact
 * wording and column of each error. Small types describe themselves through json_fields and
 * json_enum tables, which the decoder finds by the type asked for. The same tables serve two
 * routes: from_str reads text and reports positions, from_value walks an already parsed Value and
 * has none to report. A TaggedUnion first settles the message's tag and then decodes the other
 * members as the alternative it names, so its errors can be of either kind.
 */
#include "base/json/decode.hpp"

#include <gtest/gtest.h>

#include "base/json/tagged.hpp"

namespace halvern::base::json {
namespace {

// A settings-like record: required texts, defaults, optional values, a nested
// record and an enumeration.
enum class Role { Owner, Guest };
// The pointer is never read; its type alone selects the overload for Role. The table's order is
// also the order in which an unknown name's error lists the choices.
const EnumTable<Role>& json_enum(const Role*) {
    static const EnumTable<Role> table{{"owner", Role::Owner}, {"guest", Role::Guest}};
    return table;
}

struct Binding {
    std::string exe_path;
    std::string window_class;
    std::string display_name;
};
// Order matters here: it gives each member its place in the array form. The text in front is what
// errors call the record. A missing req member is an error, while a missing opt one keeps its
// initial value, here an empty display_name.
const Fields<Binding>& json_fields(const Binding*) {
    static const Fields<Binding> fields("struct Binding", {
                                                              req<&Binding::exe_path>("exe_path"),
                                                              req<&Binding::window_class>("window_class"),
                                                              opt<&Binding::display_name>("display_name"),
                                                          });
    return fields;
}

// The initial values double as the defaults for absent members. Null is accepted for the
// std::optional members, but not for tags: a vector may be left out, yet null for it is a type
// error.
struct Settings {
    std::string device_id;
    std::string name;
    std::optional<std::string> bot;
    std::string lang = "auto";
    bool auto_update = true;
    std::uint32_t port = 0;
    std::optional<Binding> game;
    std::vector<std::string> tags;
    std::optional<Role> role;
};
const Fields<Settings>& json_fields(const Settings*) {
    static const Fields<Settings> fields("struct Settings", {
                                                                req<&Settings::device_id>("device_id"),
                                                                req<&Settings::name>("name"),
                                                                opt<&Settings::bot>("bot"),
                                                                opt<&Settings::lang>("lang"),
                                                                opt<&Settings::auto_update>("auto_update"),
                                                                opt<&Settings::port>("port"),
                                                                opt<&Settings::game>("game"),
                                                                opt<&Settings::tags>("tags"),
                                                                opt<&Settings::role>("role"),
                                                            });
    return fields;
}

TEST(JsonDecode, RecordWithDefaults) {
    // Members may come in any order. Unknown ones are skipped with all they hold, and a repeated
    // unknown name is no duplicate error: only names in the table are tracked.
    auto s = from_str<Settings>(R"({"name":"PC","device_id":"d","unknown":{"deep":[1,{"x":null}]},"unknown":2})");
    ASSERT_TRUE(s.has_value()) << s.error().display();
    EXPECT_EQ(s->device_id, "d");
    EXPECT_EQ(s->name, "PC");
    EXPECT_FALSE(s->bot.has_value());
    EXPECT_EQ(s->lang, "auto");
    EXPECT_TRUE(s->auto_update);
    EXPECT_FALSE(s->game.has_value());
    EXPECT_TRUE(s->tags.empty());

    auto full = from_str<Settings>(
        R"({"device_id":"d","name":"n","bot":null,"lang":"ru","auto_update":false,"port":65536,)"
        R"("game":{"exe_path":"a.exe","window_class":"W"},"tags":["x","y"],"role":"guest"})");
    ASSERT_TRUE(full.has_value()) << full.error().display();
    EXPECT_EQ(full->lang, "ru");
    EXPECT_FALSE(full->auto_update);
    // 65536 no longer fits 16 bits, so it shows that the full u32 range is read.
    EXPECT_EQ(full->port, 65536u);
    ASSERT_TRUE(full->game.has_value());
    EXPECT_EQ(full->game->display_name, "");
    EXPECT_EQ(full->tags, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(full->role, Role::Guest);
}

TEST(JsonDecode, StreamErrorsCarryPositions) {
    struct Row {
        std::string_view text, error;
    };
    // Columns count from 1 and name the last character read when the fault is known. In the first
    // row the second device_id key spans columns 18 to 28, so 28 is its closing quote; a missing
    // field is known only at the closing brace, column 17 in the third row. A number's form
    // decides its type: 8000.0, 1e3 and -0 count as floating point and fail on type, while -1 and
    // 4294967296 (2^32) are integers and fail on value. In the ten-element array, column 40 is
    // where the tenth value starts.
    const Row rows[] = {
        {R"({"device_id":"d","device_id":"e","name":"n"})", "duplicate field `device_id` at line 1 column 28"},
        {R"({"device_id":"d","name":"n","bot":null,"bot":"x"})", "duplicate field `bot` at line 1 column 44"},
        {R"({"device_id":"d"})", "missing field `name` at line 1 column 17"},
        {"{}", "missing field `device_id` at line 1 column 2"},
        {R"({"device_id":"d","name":"n","auto_update":"yes"})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 47"},
        {R"({"device_id":"d","name":7})", "invalid type: integer `7`, expected a string at line 1 column 25"},
        {R"({"device_id":"d","name":"n","port":8000.0})",
         "invalid type: floating point `8000.0`, expected u32 at line 1 column 41"},
        {R"({"device_id":"d","name":"n","port":1e3})",
         "invalid type: floating point `1000.0`, expected u32 at line 1 column 38"},
        {R"({"device_id":"d","name":"n","port":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 37"},
        {R"({"device_id":"d","name":"n","port":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 37"},
        {R"({"device_id":"d","name":"n","port":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 45"},
        {R"({"device_id":"d","name":"n","tags":null})", "invalid type: null, expected a sequence at line 1 column 39"},
        {R"({"device_id":"d","name":"n","tags":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 38"},
        {R"({"device_id":"d","name":"n","game":{"exe_path":"a"}})", "missing field `window_class` at line 1 column 51"},
        {R"({"device_id":"d","name":"n","game":[]})",
         "invalid length 0, expected struct Binding with 3 elements at line 1 column 37"},
        {R"({"device_id":"d","name":"n","role":"admin"})",
         "unknown variant `admin`, expected `owner` or `guest` at line 1 column 42"},
        {R"({"device_id":"d","name":"n","role":1})", "expected value at line 1 column 36"},
        {R"({"device_id":"d","name":"n","role":{"guest":1}})",
         "invalid type: integer `1`, expected unit at line 1 column 45"},
        {R"(["d","n",null,"en",true,0,null,[],null,"x"])", "trailing characters at line 1 column 40"},
        {R"({"device_id":"d","name":"n"} x)", "trailing characters at line 1 column 30"},
        {R"("settings")", "invalid type: string \"settings\", expected struct Settings at line 1 column 10"},
        {"[\"d\"]", "invalid length 1, expected struct Settings with 9 elements at line 1 column 5"},
        {R"({"device_id":"d","name":"n","port":01})", "invalid number at line 1 column 37"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto s = from_str<Settings>(row.text);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().display(), row.error);
    }
}

TEST(JsonDecode, ArrayFormByPosition) {
    // The four values fill device_id, name, bot and lang by table order; the members after them
    // are optional and keep their defaults.
    auto s = from_str<Settings>(R"(["d","n",null,"en"])");
    ASSERT_TRUE(s.has_value()) << s.error().display();
    EXPECT_EQ(s->lang, "en");
    EXPECT_TRUE(s->auto_update);
    // A variant may also be written as a map with its name as the single key and a unit as the
    // value.
    auto role = from_str<Settings>(R"({"device_id":"d","name":"n","role":{"guest":null}})");
    ASSERT_TRUE(role.has_value()) << role.error().display();
    EXPECT_EQ(role->role, Role::Guest);
    // One element too many. From a Value the whole length is known, so the error gives it as 4;
    // the text route reports trailing characters instead.
    auto b = from_value<Binding>(Value(Array{Value("a"), Value("b"), Value("c"), Value("d")}));
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().display(), "invalid length 4, expected 3 elements in sequence");
}

TEST(JsonDecode, ValueErrorsHaveNoPosition) {
    // Parsing to a Value keeps both device_id members and succeeds; the duplicate is refused only
    // when the record is decoded from it.
    auto v = parse(R"({"device_id":"d","name":"n","device_id":"x"})");
    ASSERT_TRUE(v.has_value());
    auto s = from_value<Settings>(*v);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().display(), "duplicate field `device_id`");

    struct Row {
        std::string_view text, error;
    };
    // Wording differs from the text route: a bare 1 gives a type error here, but "expected value"
    // when read from text. The map form needs exactly one key, so none and two fail alike.
    const Row roles[] = {
        {R"("admin")", "unknown variant `admin`, expected `owner` or `guest`"},
        {R"({"guest":1})", "invalid type: integer `1`, expected unit"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"owner":null,"guest":null})", "invalid value: map, expected map with a single key"},
        {"1", "invalid type: integer `1`, expected string or map"},
    };
    for (const auto& row : roles) {
        SCOPED_TRACE(row.text);
        // Each row is well-formed JSON, so the parse result is dereferenced unchecked; a row with
        // broken syntax would need a check first.
        auto r = from_value<Role>(*parse(row.text));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), row.error);
    }
    EXPECT_EQ(from_value<Role>(*parse(R"({"guest":null})")), Role::Guest);
    // An empty object passes as a unit just as null does.
    EXPECT_EQ(from_value<Role>(*parse(R"({"owner":{}})")), Role::Owner);
}

// A message set tagged by "type".
struct Hello {
    std::string nonce;
};
const Fields<Hello>& json_fields(const Hello*) {
    static const Fields<Hello> f("struct variant Message::Hello", {req<&Hello::nonce>("nonce")});
    return f;
}
// payload takes JSON of whatever shape and is required: an explicit null satisfies it, leaving it
// out does not.
struct Data {
    std::string id;
    std::optional<std::int64_t> at;
    Value payload;
};
const Fields<Data>& json_fields(const Data*) {
    static const Fields<Data> f("struct variant Message::Data",
                                {req<&Data::id>("id"), opt<&Data::at>("at"), req<&Data::payload>("payload")});
    return f;
}
// Has no field table: as a unit alternative it ignores the members that come with its tag.
struct Ping {};
using Message = std::variant<Hello, Data, Ping>;

// The first text is the tag's key, the second what errors call the whole message. The
// alternatives' order is the order listed for an unknown tag.
const TaggedUnion<Message>& messages() {
    static const TaggedUnion<Message> u("type", "internally tagged enum Message",
                                        {
                                            record_alternative<Message, Hello>("hello"),
                                            record_alternative<Message, Data>("data"),
                                            unit_alternative<Message, Ping>("ping"),
                                        });
    return u;
}

TEST(JsonTagged, TagAnywhere) {
    // The tag comes last here, so members met before it have to be kept until it tells which
    // record they belong to.
    auto m = messages().parse(R"({"nonce":"n1","type":"hello"})");
    ASSERT_TRUE(m.has_value()) << m.error().display();
    EXPECT_EQ(std::get<Hello>(*m).nonce, "n1");
    EXPECT_TRUE(std::holds_alternative<Ping>(*messages().parse(R"({"type":"ping","x":{"y":1},"x":2})")));
    EXPECT_TRUE(std::holds_alternative<Ping>(*messages().parse(R"({"t\u0079pe":"ping"})")));  // escapes resolved
    // In the array form the tag is the first element and the record's fields follow in table
    // order: id, at, payload.
    auto d = messages().parse(R"(["data","i",null,{"k":[1]}])");
    ASSERT_TRUE(d.has_value()) << d.error().display();
    EXPECT_EQ(std::get<Data>(*d).id, "i");
    EXPECT_FALSE(std::get<Data>(*d).at.has_value());
    EXPECT_TRUE(std::get<Data>(*d).payload.is_object());
    auto null_payload = messages().parse(R"({"type":"data","id":"i","payload":null})");
    ASSERT_TRUE(null_payload.has_value());
    EXPECT_TRUE(std::get<Data>(*null_payload).payload.is_null());
}

TEST(JsonTagged, Errors) {
    struct Row {
        std::string_view text, error;
    };
    // Faults in the tag or the surrounding text carry a position; faults inside the chosen record
    // carry none. An unknown tag is reported as soon as it is read: for "hi" that is column 12,
    // before the unfinished array behind it is reached. Array lengths leave the tag out, so a lone
    // "hello" has length 0 and "hello","a","b" has length 2. 9223372036854775808 is 2^63, one more
    // than an i64 holds.
    const Row rows[] = {
        {"{}", "missing field `type` at line 1 column 2"},
        {"[]", "missing field `type` at line 1 column 2"},
        {R"({"type":7})", "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
        {R"({"type":"hi","nonce":[)", "unknown variant `hi`, expected one of `hello`, `data`, `ping` at line 1 column 12"},
        {R"({"type":"ping","type":"ping"})", "duplicate field `type` at line 1 column 21"},
        {"null", "invalid type: null, expected internally tagged enum Message at line 1 column 4"},
        {"\"ping\"", "invalid type: string \"ping\", expected internally tagged enum Message at line 1 column 6"},
        {R"({"type":"hello"})", "missing field `nonce`"},
        {R"({"type":"data","id":"a","id":"b","payload":1})", "duplicate field `id`"},
        {R"({"type":"data","id":"a","at":1.0,"payload":1})", "invalid type: floating point `1.0`, expected i64"},
        {R"({"type":"data","id":"a","at":9223372036854775808,"payload":1})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"type":"data","id":"a","at":"5","payload":1})", "invalid type: string \"5\", expected i64"},
        {R"({"type":"data","id":"a"})", "missing field `payload`"},
        {R"(["hello"])", "invalid length 0, expected struct variant Message::Hello with 1 element"},
        {R"(["data","i"])", "invalid length 1, expected struct variant Message::Data with 3 elements"},
        {R"(["ping",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["hello","a","b"])", "invalid length 2, expected 1 element in sequence"},
        {R"({"type":"ping"} x)", "trailing characters at line 1 column 17"},
        {R"({"type":"hello"} x)", "missing field `nonce`"},  // the message fault comes first
        {R"({"type":"ping",)", "EOF while parsing a value at line 1 column 15"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto m = messages().parse(row.text);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().display(), row.error);
    }
    // White space after the message is no trailing text.
    EXPECT_TRUE(messages().parse("{\"type\":\"ping\"} \t\r\n").has_value());
}

TEST(JsonTagged, NestingOfMembersCountsTheMessage) {
    // Builds a message whose payload is n arrays, one inside the other.
    auto payload = [](int n) {
        return "{\"type\":\"data\",\"id\":\"a\",\"payload\":" + std::string(static_cast<std::size_t>(n), '[') +
               std::string(static_cast<std::size_t>(n), ']') + "}";
    };
    // The message object is a level of its own: 126 arrays make 127 levels and pass, 127 make 128
    // and fail. Counting the payload from zero would let one level more through than the limit
    // allows.
    EXPECT_TRUE(messages().parse(payload(126)).has_value());
    auto deep = messages().parse(payload(127));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
    // The limit is hit while the text is being read, so this error has a position although the
    // fault lies inside a member.
    EXPECT_TRUE(deep.error().has_position());
}

}  // namespace
}  // namespace halvern::base::json
