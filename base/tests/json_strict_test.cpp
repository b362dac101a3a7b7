// Strict records: unknown members refused, the category of each error, and a
// tagged union read as a member of a record.
#include <gtest/gtest.h>

#include <variant>

#include "base/json/decode.hpp"
#include "base/json/tagged.hpp"

namespace halvern::base::json {
namespace {

// One required and one optional member, so that leaving out `x` is an error and leaving out `y` is
// not.
struct Point {
    std::int64_t x = 0;
    std::optional<std::int64_t> y;
};

// The pointer is unnamed and never read; its type alone selects the overload.
const Fields<Point>& json_fields(const Point*) {
    // Built on the first call and never deleted, so the returned reference stays valid until the
    // program ends.
    static const auto* fields = new Fields<Point>("struct Point", {req<&Point::x>("x"), opt<&Point::y>("y")}, false,
                                                  Unknown::Refuse);
    return *fields;
}

struct Plain {};
struct Moved {
    std::string to;
};
const Fields<Moved>& json_fields(const Moved*) {
    static const auto* fields = new Fields<Moved>("struct Moved", {req<&Moved::to>("to")}, false, Unknown::Refuse);
    return *fields;
}
using Why = std::variant<Plain, Moved>;
const TaggedUnion<Why>& json_tagged(const Why*) {
    // "kind" is the member that holds the tag, and "Why" is the name that type errors print. Plain
    // carries no data, so its tag alone decides it; Moved is read through its own field table.
    static const auto* u = new TaggedUnion<Why>(
        "kind", "Why", {unit_alternative<Why, Plain>("plain"), record_alternative<Why, Moved>("moved")}, false);
    return *u;
}

// `n` stands beside the union so that the tests show reading goes on correctly after the nested
// object.
struct Holder {
    Why why;
    std::int64_t n = 0;
};
const Fields<Holder>& json_fields(const Holder*) {
    static const auto* fields =
        new Fields<Holder>("struct Holder", {req<&Holder::why>("why"), req<&Holder::n>("n")}, false, Unknown::Refuse);
    return *fields;
}

TEST(JsonStrict, UnknownMembersAreRefusedFromBothSources) {
    auto r = from_str<Point>(R"({"x": 1, "z": 2})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unknown field `z`, expected `x` or `y`");
    EXPECT_EQ(r.error().category, ErrorCategory::Data);
    // Column 12 is the closing quote of "z": the key is refused as soon as it is read, before its
    // value.
    EXPECT_EQ(r.error().column, 12u);

    auto v = parse(R"({"x": 1, "z": 2})");
    ASSERT_TRUE(v);
    // The same record read from a parsed tree has to give the same message; no position is
    // compared here.
    auto d = from_value<Point>(*v);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, "unknown field `z`, expected `x` or `y`");
    EXPECT_FALSE(from_str<Point>("[1]")) << "no array form";
}

TEST(JsonStrict, CategoriesFollowWhereTheErrorArose) {
    // Eof means the text ended too soon, Syntax that it is not JSON, Data that it is JSON but does
    // not fit the record. A repeated `x` is therefore Data: parse() keeps repeated keys, the
    // record refuses them.
    struct Row {
        const char* text;
        ErrorCategory category;
    } rows[] = {
        {"", ErrorCategory::Eof},
        {"   ", ErrorCategory::Eof},
        {R"({"x": 1)", ErrorCategory::Eof},
        {R"({"x": 1} x)", ErrorCategory::Syntax},
        {R"({"x": 1,})", ErrorCategory::Syntax},
        {R"({"x": 1.5})", ErrorCategory::Data},
        {R"({"x": 1, "x": 2})", ErrorCategory::Data},
        {R"({"y": 2})", ErrorCategory::Data},
        {R"({"x": "1"})", ErrorCategory::Data},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto r = from_str<Point>(row.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().category, row.category) << r.error().display();
        EXPECT_TRUE(r.error().has_position());
    }
    EXPECT_STREQ(category_name(ErrorCategory::Io), "Io");
}

TEST(JsonStrict, TaggedUnionInsideARecord) {
    // The tag may follow other members, so the alternative is known only once it turns up. `extra`
    // is let through because the chosen alternative is a unit one; the record alternative refuses
    // unknown members.
    auto plain = from_str<Holder>(R"({"why": {"extra": [1], "kind": "plain"}, "n": 3})");
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_TRUE(std::holds_alternative<Plain>(plain->why));
    EXPECT_EQ(plain->n, 3);

    // Here `to` is met before the tag and must not be lost when the alternative is chosen later.
    auto moved = from_str<Holder>(R"({"n": 1, "why": {"to": "a", "kind": "moved"}})");
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(std::get<Moved>(moved->why).to, "a");

    // A repeated or unknown tag is reported where it is read (columns 32 and 24, closing quotes).
    // A missing tag, or a fault in the chosen record, is reported at the union's closing brace:
    // the unknown `at` ends at column 41, yet the error says 45. The array is refused before its
    // bracket is taken, hence column 8.
    struct Row {
        const char* text;
        const char* message;
        std::size_t column;
    } rows[] = {
        {R"({"why": {"kind": "moved", "to": "a", "at": 1}, "n": 1})", "unknown field `at`, expected `to`", 45},
        {R"({"why": {"kind": "moved"}, "n": 1})", "missing field `to`", 25},
        {R"({"why": {"kind": "plain", "kind": "plain"}, "n": 1})", "duplicate field `kind`", 32},
        {R"({"why": {"to": "a"}, "n": 1})", "missing field `kind`", 19},
        {R"({"why": {"kind": "Plain"}, "n": 1})", "unknown variant `Plain`, expected `plain` or `moved`", 24},
        {R"({"why": ["plain"], "n": 1})", "invalid type: sequence, expected Why", 8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto r = from_str<Holder>(row.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, row.message);
        EXPECT_EQ(r.error().category, ErrorCategory::Data);
        EXPECT_EQ(r.error().line, 1u);
        EXPECT_EQ(r.error().column, row.column);
    }

    auto v = parse(R"({"why": {"kind": "moved", "to": "b"}, "n": 2})");
    ASSERT_TRUE(v);
    auto d = from_value<Holder>(*v);
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(std::get<Moved>(d->why).to, "b");
}

}  // namespace
}  // namespace halvern::base::json
