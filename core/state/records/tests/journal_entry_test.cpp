/*
 * Checks the journal's text form and the labels derived from its stored strings. An entry becomes
 * one JSON line with a fixed key order and reads back equal, while malformed lines are rejected as
 * a whole. The remaining tests cover the lookup of entry kinds, end reasons and platforms, and the
 * building of a new entry from a person and a device.
 */
#include <gtest/gtest.h>

#include "base/json/decode.hpp"
#include "core/state/records/journal/end_reason.hpp"
#include "core/state/records/journal/entry.hpp"

namespace halvern::core::journal {
namespace {

using trusted::TrustedDevice;

TEST(JournalLine, KeysInOrderOptionalsAndFalseFlagsLeftOut) {
    Entry e;
    e.id = "s-1";
    e.kind = EntryKind::Session;
    e.user = -5;
    e.name = "Anna \"A\"";
    e.at = 1000;
    // Unset optionals and false flags have no key at all, and the line ends with its own newline.
    EXPECT_EQ(*entry_line(e), R"({"id":"s-1","kind":"session","user":-5,"name":"Anna \"A\"","at":1000})"
                              "\n");

    e.username = "anna";
    e.end = 2000;
    e.reason = "viewer_left";
    e.platform = "ios";
    e.game_only = true;
    e.weak = true;
    e.seen = 1500;
    e.trusted_device = TrustedDevice{"phone", "ios", "pair"};
    e.guest_new_device = true;
    e.by_device = TrustedDevice{"pc", "windows", "grant"};
    e.attempt_key = "k";
    e.party = "p";
    EXPECT_EQ(*entry_line(e),
              R"({"id":"s-1","kind":"session","user":-5,"name":"Anna \"A\"","username":"anna","at":1000,"end":2000,)"
              R"("reason":"viewer_left","platform":"ios","game_only":true,"weak":true,"seen":1500,)"
              R"("trusted_device":{"kind":"phone","platform":"ios","source":"pair"},"guest_new_device":true,)"
              R"("by_device":{"kind":"pc","platform":"windows","source":"grant"},"attempt_key":"k","party":"p"})"
              "\n");
    // The line goes back in with its newline, and each field set above must survive the round
    // trip.
    auto back = read_entry_line(*entry_line(e));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, e);
}

TEST(JournalLine, AnEntryWithInvalidUtf8HasNoLine) {
    Entry e;
    e.id = "x";
    e.name = "bad \xff";
    // Text already in the buffer shows that a failed append leaves no half-written line behind.
    std::string out = "kept";
    auto written = append_entry_line(out, e);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "`name` is not valid UTF-8");
    EXPECT_EQ(out, "kept");
}

TEST(JournalLine, Reading) {
    const std::string base = R"("id":"a","kind":"granted","user":1,"name":"n","at":5)";
    // Unknown keys, null optionals and whitespace around the object are accepted, and a device may
    // also be an array of three strings. A repeated key, a wrong type, a missing field or text
    // after the object makes the line unreadable; `5.0` fails because `at` must be an integer.
    struct Row {
        const char* label;
        std::string line;
        bool readable;
    } rows[] = {
        {"plain", "{" + base + "}", true},
        {"spaces_around", " \t{" + base + "}\r ", true},
        {"unknown_key", "{" + base + R"(,"extra":{"x":[1]}})", true},
        {"null_optional", "{" + base + R"(,"username":null,"trusted_device":null})", true},
        {"by_device_array", "{" + base + R"(,"by_device":["pc","windows","pair"]})", true},
        {"unknown_kind", R"({"id":"a","kind":"visited","user":1,"name":"n","at":5})", false},
        {"user_as_string", R"({"id":"a","kind":"granted","user":"1","name":"n","at":5})", false},
        {"duplicated_key", "{" + base + R"(,"at":6})", false},
        {"text_after", "{" + base + "} x", false},
        {"missing_at", R"({"id":"a","kind":"granted","user":1,"name":"n"})", false},
        {"device_without_source", "{" + base + R"(,"trusted_device":{"kind":"a","platform":"b"}})", false},
        {"device_array_of_two", "{" + base + R"(,"by_device":["a","b"]})", false},
        {"an_array", "[\"a\",\"granted\",1,\"n\",5]", false},
        {"real_at", R"({"id":"a","kind":"granted","user":1,"name":"n","at":5.0})", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(read_entry_line(r.line).has_value(), r.readable);
    }
}

TEST(JournalLine, TrustedDeviceReaderErrors) {
    namespace json = base::json;
    // The extra key is skipped without complaint, so the error is about the absent `source`.
    auto missing = json::from_str<TrustedDevice>(R"({"kind":"a","platform":"b","extra":1})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `source`");
    auto twice = json::from_str<TrustedDevice>(R"({"kind":"a","kind":"b","platform":"b","source":"c"})");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "duplicate field `kind`");
    // In array form the fields go by position, so the length must be exactly three.
    auto short_array = json::from_str<TrustedDevice>(R"(["a","b"])");
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error().message, "invalid length 2, expected struct TrustedDevice with 3 elements");
    EXPECT_EQ(*json::from_str<TrustedDevice>(R"(["a","b","c"])"), (TrustedDevice{"a", "b", "c"}));
    // The log form escapes quotes inside a value.
    EXPECT_EQ(trusted::log_form(TrustedDevice{"a", "b\"", "c"}),
              R"(TrustedDevice { kind: "a", platform: "b\"", source: "c" })");
    EXPECT_EQ(trusted::log_form(std::optional<TrustedDevice>{}), "None");
}

TEST(JournalLine, ParseEntryKindNamesTheEighteen) {
    EXPECT_EQ(*parse_entry_kind("party_guest"), EntryKind::PartyGuest);
    // Names are matched with their case, so a capital letter makes the kind unknown.
    auto bad = parse_entry_kind("Session");
    ASSERT_FALSE(bad);
    // Only the start and the end of the list are compared, which pins its order at both ends.
    EXPECT_TRUE(bad.error().starts_with("unknown variant `Session`, expected one of `session`, `granted`"));
    EXPECT_TRUE(bad.error().ends_with("`party_leader`, `party_guest`"));
}

TEST(EndReasons, MappingIsExact) {
    // `known` and `label` are separate answers: `viewer_left` is a known reason and still has the
    // label `-`, the same label that unknown reasons get.
    struct Row {
        const char* reason;
        std::string_view label;
        bool known;
    } rows[] = {
        {"viewer_left", "-", true},       {"Viewer_left", "-", false},     {"kill_switch", "pc", true},
        {"owner_ended", "owner", true},   {"key_revoked", "revoked", true}, {"ice_timeout", "lost", true},
        {"capture_error", "failed", true}, {"app_closed", "app_closed", true}, {"", "-", false},
        {"viewer_agent_unresponsive", "failed", true}, {"viewer_render_reconnect", "-", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.reason);
        EXPECT_EQ(parse_end_reason(r.reason).has_value(), r.known);
        // Takes the raw string, so a reason that does not parse gives `-` and not an error.
        EXPECT_EQ(reason_label(r.reason), r.label);
    }
}

TEST(PlatformKind, ComparedAsStored) {
    // Several stored names share one kind: `web` and `webk` are both `browser`, but `we` matches
    // nothing. Case matters here too, so `Android` gives `-`.
    struct Row {
        const char* platform;
        std::string_view kind;
    } rows[] = {
        {"ios", "iphone"},   {"android", "android"}, {"android_x", "android"}, {"macos", "mac"},
        {"tdesktop", "desktop"}, {"unigram", "desktop"}, {"browser", "browser"}, {"web", "browser"},
        {"webk", "browser"}, {"we", "-"},            {"Android", "-"},         {"", "-"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.platform);
        EXPECT_EQ(platform_kind_label(r.platform), r.kind);
    }
}

TEST(NewJournalEntry, CutsTextsAndStampsNow) {
    std::string long_name(70, 'x');
    // The two-byte character lies past the 64th place, so it is cut off whole together with the
    // last six letters.
    long_name += "\u00e9";
    Person p{long_name, 42, std::string(100, 'u')};
    Entry e = new_journal_entry(EntryKind::DeviceAdded, p, TrustedDevice{"a", "b", "c"}, true, std::nullopt, 99);
    EXPECT_EQ(e.id.size(), 36u);
    // In the 36-character text form of a UUID, index 14 holds the version digit; 4 means a random
    // one.
    EXPECT_EQ(e.id[14], '4');
    EXPECT_EQ(e.name, std::string(64, 'x'));
    EXPECT_EQ(*e.username, std::string(64, 'u'));
    EXPECT_EQ(e.at, 99);
    EXPECT_TRUE(e.guest_new_device);
    // Fields that only later events can fill must start out empty.
    EXPECT_FALSE(e.end || e.reason || e.platform || e.seen || e.attempt_key || e.party);
    // The same person gives another id on each call.
    EXPECT_NE(new_journal_entry(EntryKind::Granted, p, {}, false, {}, 1).id, e.id);
    // Refusal reasons have a shorter limit than names: 40 characters become 32.
    EXPECT_EQ(cut_refusal_reason(std::string(40, 'r')), std::string(32, 'r'));
}

}  // namespace
}  // namespace halvern::core::journal
