/*
 * Checks how a KeyList becomes JSON text, how that text is read back, and which damage is reported
 * when it breaks a rule. Golden texts pin the written bytes, and full_list feeds the round trip
 * and, through Base, a valid document that the table rows change in one place. damage_of turns the
 * reader's result into one string, so a row can compare both success and the exact refusal. Many
 * cases break two rules at once on purpose, which fixes the order of the checks. The last tests go
 * through real files: absent, at the size cap, over it, and a list written by another program.
 */
#include "core/admission/viewer_keys/list_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/admission/viewer_keys/tests/test_keys.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::core::viewer_keys {
namespace {

using nlohmann::ordered_json;
using testing::fresh_key;
using testing::ground;
using testing::listed;
using testing::spki_b64;

// A list with something in every part of the file.
KeyList full_list() {
    // Keys are drawn anew on each call, so two full lists are not equal. Tests that compare must
    // hold on to one list.
    KeyList list;
    auto a = fresh_key(), b = fresh_key(), c = fresh_key(), d = fresh_key(), leader = fresh_key();
    // The ids used as grounds by the sources below have to be here: the reader refuses a key whose
    // endorse, grant or invite id is not among the spent.
    list.spent.endorse_ids = {ground(1)};
    list.spent.grant_ids = {ground(2), ground(3)};
    list.spent.invite_ids = {ground(4)};
    list.keys.push_back(listed(a, 7));
    // Key b sets what the plain listed key leaves out: a recovery key, a last use, a missing
    // username, the guest role and the unconfirmed flag. Its source names a as the endorser, with
    // ground(1) from the spent ids.
    auto kb = listed(b, 8, source::Endorse{a.key_id, ground(1)});
    kb.rpk = c;
    kb.last_used_at = 5000;
    kb.person.username.reset();
    kb.role = Role::Guest;
    kb.unconfirmed = true;
    list.keys.push_back(kb);
    // This grant names an invite id besides its grant id, so ground(2) and ground(4) must both be
    // spent. The rows on inv_id change this key, which has to stay at index 2.
    list.keys.push_back(listed(c, 9, source::Grant{a.key_id, ground(2), ground(4), a.key_id}));
    // A recovery names the keys it replaced and its parents. The first must not be empty and the
    // two must not overlap: here d is replaced and a is the parent.
    list.tombstones.push_back(RemovedKey{d, 7, origin::Replaced{c.key_id}, 2000,
                                         source::Recover{{d.key_id}, {a.key_id}}});
    // Must stay the last tombstone: the version test removes it with pop_back, and the tombstone
    // limit test takes it by index 1.
    list.tombstones.push_back(RemovedKey{fresh_key(), 8, origin::Server{}, 2100,
                                         source::Party{ground(9), leader.key_id, ground(3)}});
    list.first_use_snapshot = FirstUseSnapshot{100, {SnapshotPerson{Person{7, "Ann", std::nullopt}, Role::Owner}}};
    list.notes.grant_token = std::array<std::uint8_t, 16>{1, 2, 3};
    // First seen at 10, last at 20, tried twice. The rows that set last_at to 9 and to 10 rest on
    // these times.
    list.notes.attempts.push_back(Attempt{11, Role::Guest, fresh_key(), "telegram", "android", std::nullopt, 10, 20, 2});
    // Present but empty, which is not the same as absent: it is written as an empty array and must
    // come back as one.
    list.notes.last_bindings = std::vector<KnownBinding>{};
    list.notes.parties.push_back(Delegation{ground(9), "Night raid", Leader{Person{12, "Lee", std::nullopt}, leader},
                                            a.key_id, 3000});
    list.trusted_devices_mode = true;
    return list;
}

// Pins the member order, the indent of two spaces and the lack of a final line feed. Without a
// value, the snapshot, the attempts, the last bindings and the parties are left out altogether,
// while the empty key, tombstone and spent lists are still written.
TEST(ListFile, EmptyListGoldenBytes) {
    auto bytes = serialize_viewer_keys_file(empty_store());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, R"({
  "version": 3,
  "switches": {
    "trusted_devices_mode": false
  },
  "keys": [],
  "tombstones": [],
  "spent": {
    "endorse_ids": [],
    "grant_ids": [],
    "invite_ids": []
  },
  "grant_token": ""
})");
    auto back = read_viewer_keys_file(*bytes);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, empty_store());
    // A missing last_bindings member reads as absent, not as an empty list.
    EXPECT_FALSE(back->notes.last_bindings);
}

// Optional members without a value (rpk, last_used_at, inv_id) leave no trace in the text, not
// even a null.
TEST(ListFile, OneKeyGoldenBytes) {
    auto a = fresh_key();
    KeyList list;
    list.spent.grant_ids = {ground(2)};
    list.keys.push_back(listed(a, 7, source::Grant{a.key_id, ground(2), std::nullopt, std::nullopt}));
    auto bytes = serialize_viewer_keys_file(list);
    ASSERT_TRUE(bytes);
    // The key is made at run time, so fmt fills in its values; doubled braces stand for single
    // ones in the output. {0} appears twice because the key names itself as its granter, and {2}
    // twice because the grant id is both the source and a spent id.
    EXPECT_EQ(*bytes, fmt::format(R"({{
  "version": 3,
  "switches": {{
    "trusted_devices_mode": false
  }},
  "keys": [
    {{
      "key_id": "{0}",
      "spki": "{1}",
      "person": {{
        "telegram_user_id": 7,
        "first_name": "Ann",
        "username": "ann"
      }},
      "role": "owner",
      "kind": "browser",
      "platform": "linux",
      "source": {{
        "kind": "grant",
        "by": "{0}",
        "grant_id": "{2}"
      }},
      "unconfirmed": false,
      "added_at": 1000
    }}
  ],
  "tombstones": [],
  "spent": {{
    "endorse_ids": [],
    "grant_ids": [
      "{2}"
    ],
    "invite_ids": []
  }},
  "grant_token": ""
}})",
                                  a.key_id.text, spki_b64(a), ground(2).text));
}

TEST(ListFile, FullListReadWriteRead) {
    const KeyList list = full_list();
    auto bytes = serialize_viewer_keys_file(list);
    ASSERT_TRUE(bytes);
    auto back = read_viewer_keys_file(*bytes);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, list);
    // Writing what was read gives the same bytes, so a load followed by a save with no change
    // leaves the file as it was.
    EXPECT_EQ(serialize_viewer_keys_file(*back).value(), *bytes);
    auto doc = ordered_json::parse(*bytes);
    EXPECT_EQ(doc["version"], 4);
    EXPECT_TRUE(doc["last_bindings"].is_array() && doc["last_bindings"].empty());
    EXPECT_EQ(bytes->back(), '}');

    // The version follows the party sources: without the delegation the
    // party-sourced tombstone still makes it 4; without both it is 3.
    KeyList less = list;
    // Works on a copy and takes away one party source at a time: first the delegation, then the
    // tombstone. Version 4 is written as long as either is left.
    less.notes.parties.clear();
    EXPECT_EQ(ordered_json::parse(serialize_viewer_keys_file(less).value())["version"], 4);
    less.tombstones.pop_back();
    EXPECT_EQ(ordered_json::parse(serialize_viewer_keys_file(less).value())["version"], 3);
    // No attempts, no last-binding list: neither member is written.
    less.notes.attempts.clear();
    less.notes.last_bindings.reset();
    auto doc3 = ordered_json::parse(serialize_viewer_keys_file(less).value());
    EXPECT_FALSE(doc3.contains("attempts"));
    EXPECT_FALSE(doc3.contains("last_bindings"));
    EXPECT_FALSE(doc3.contains("parties"));
}

// Gives "loaded" for a list that reads, so that one string comparison covers acceptance and
// refusal.
std::string damage_of(const std::string& text) {
    auto r = read_viewer_keys_file(text);
    return r ? std::string("loaded") : r.error().display();
}

// The version is judged before the shape of the rest: {"version": 5} lacks every other member and
// is still reported as newer, not as unparsable. It must be a plain integer, so "3", 3.0 and 3e0
// are refused although they look like 3. Text that is not well-formed JSON, or that repeats the
// version, is reported as unparsable instead.
TEST(ListFile, VersionProbe) {
    struct Row {
        const char* text;
        const char* damage;
    } rows[] = {
        {R"({"version": 5})", "newer_version: version 5, this build knows 4"},
        {R"({"version": 2})", "bad_version: no version this build knows"},
        {R"({"version": "3"})", "bad_version: no version this build knows"},
        {R"({"version": 3.0})", "bad_version: no version this build knows"},
        {R"({"version": -3})", "bad_version: no version this build knows"},
        {R"({"version": 3e0})", "bad_version: no version this build knows"},
        {R"({"version": null, "x": [1]})", "bad_version: no version this build knows"},
        {R"({"other": 1})", "bad_version: no version this build knows"},
        {R"({"version": 3, "version": 3})", "not_parsable: Data at line 1 column 24"},
        {"", "not_parsable: Eof at line 1 column 0"},
        {"  \n ", "not_parsable: Eof at line 2 column 1"},
        {R"({"version": 4, "keys": [)", "not_parsable: Eof at line 1 column 24"},
        {R"({"version": 3} x)", "not_parsable: Syntax at line 1 column 16"},
    };
    // The positions are pinned as well. In the text with two versions, the second name takes
    // columns 16 to 24, and the error is placed at its closing quote, column 24. For the text cut
    // off after "[", column 24 is its last character.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(damage_of(row.text), row.damage);
    }
}

// A valid file as a JSON document to change in one place.
struct Base {
    // Declared before doc because doc is made from it, and members are initialised in the order of
    // declaration.
    KeyList list = full_list();
    // An ordered document keeps the members in the order they were written, so a dump differs from
    // the original only where a row changes it.
    ordered_json doc = ordered_json::parse(serialize_viewer_keys_file(list).value());
};

// Rows beginning with "not_parsable" fail while the records are read; those beginning with
// "invariant" read well and then break a rule of the list. Each row changes a document that would
// load without the change, so the damage can be put down to that change.
TEST(ListFile, StrictRecordsAndChecks) {
    // A well-formed id that belongs to no key of the list, so the row that uses it fails on the
    // match with the SPKI and not on the id's form.
    auto other = fresh_key();
    // Proper base64url of 90 bytes, so the check that fails is the length and not the encoding.
    auto spki90 = base::base64url_encode(std::vector<std::uint8_t>(90, 1));
    struct Row {
        const char* name;
        // Edits the document in place. Keys count from 0 in the order of full_list: 0 is the
        // paired key, 1 the endorsed one, 2 the one from a grant.
        std::function<void(ordered_json&)> change;
        std::string damage;  // "loaded", a whole damage text, or a prefix ending in "…"
    } rows[] = {
        {"trailing white space", [](auto&) {}, "loaded"},
        {"unknown top member", [](auto& d) { d["extra"] = 1; }, "not_parsable: Data…"},
        // A whole record that reads is still judged by its version first.
        {"a whole record of version 5", [](auto& d) { d["version"] = 5; }, "newer_version: version 5, this build knows 4"},
        {"a whole record of version 2", [](auto& d) { d["version"] = 2; }, "bad_version: no version this build knows"},
        {"a whole record of version null", [](auto& d) { d["version"] = nullptr; },
         "bad_version: no version this build knows"},
        {"a whole record of version \"4\"", [](auto& d) { d["version"] = "4"; },
         "bad_version: no version this build knows"},
        {"switches without the switch", [](auto& d) { d["switches"] = ordered_json::object(); }, "not_parsable: Data…"},
        {"switches with another member", [](auto& d) { d["switches"]["x"] = true; }, "not_parsable: Data…"},
        {"a key with one more member", [](auto& d) { d["keys"][0]["note"] = 1; }, "not_parsable: Data…"},
        {"a tombstone without origin", [](auto& d) { d["tombstones"][0].erase("origin"); }, "not_parsable: Data…"},
        {"rpk and last_used_at null",
         [](auto& d) {
             // Null in an optional member reads the same as leaving the member out.
             d["keys"][0]["rpk"] = nullptr;
             d["keys"][0]["last_used_at"] = nullptr;
         },
         "loaded"},
        {"added_at 1.5", [](auto& d) { d["keys"][0]["added_at"] = 1.5; }, "not_parsable: Data…"},
        {"count 2^32", [](auto& d) { d["attempts"][0]["count"] = 4294967296ULL; }, "not_parsable: Data…"},
        {"count 0", [](auto& d) { d["attempts"][0]["count"] = 0; }, "invariant: attempt 0: out of range"},
        {"last_at before first_at", [](auto& d) { d["attempts"][0]["last_at"] = 9; }, "invariant: attempt 0: out of range"},
        {"last_at at first_at", [](auto& d) { d["attempts"][0]["last_at"] = 10; }, "loaded"},
        {"the same attempt twice", [](auto& d) { d["attempts"].push_back(d["attempts"][0]); },
         "invariant: attempt 1: appears twice"},
        {"user id 2^53", [](auto& d) { d["keys"][0]["person"]["telegram_user_id"] = 9007199254740992LL; },
         "invariant: key 0: a user id out of range or a name not clean"},
        {"user id 2^53-1", [](auto& d) { d["keys"][0]["person"]["telegram_user_id"] = 9007199254740991LL; }, "loaded"},
        {"user id -7", [](auto& d) { d["keys"][0]["person"]["telegram_user_id"] = -7; },
         "invariant: key 0: a user id out of range or a name not clean"},
        {"user id 12.0", [](auto& d) { d["keys"][0]["person"]["telegram_user_id"] = 12.0; }, "not_parsable: Data…"},
        {"name with a space at the end", [](auto& d) { d["keys"][0]["person"]["first_name"] = "Ann "; },
         "invariant: key 0: a user id out of range or a name not clean"},
        {"first_name null", [](auto& d) { d["keys"][0]["person"]["first_name"] = nullptr; }, "loaded"},
        {"spki of 90 bytes", [&](auto& d) { d["keys"][0]["spki"] = spki90; },
         "invariant: key 0: spki not a viewer key (an SPKI of 90 bytes, not 91)"},
        {"spki padded", [](auto& d) { d["keys"][0]["spki"] = d["keys"][0]["spki"].template get<std::string>() + "="; },
         "invariant: key 0: spki not base64url"},
        {"key_id of another key", [&](auto& d) { d["keys"][0]["key_id"] = other.key_id.text; },
         "invariant: key 0: key_id " + other.key_id.text.substr(0, 8) + " is not its spki's"},
        {"key listed twice", [](auto& d) { d["keys"].push_back(d["keys"][0]); }, "invariant: key_id …"},
        {"rpk is the key itself", [](auto& d) { d["keys"][1]["rpk"] = d["keys"][1]["spki"]; },
         "invariant: key 1: the recovery key is the device key itself"},
        {"a grant id twice", [](auto& d) { d["spent"]["grant_ids"].push_back(d["spent"]["grant_ids"][0]); },
         "invariant: a spent id appears twice"},
        {"one id in two lists", [](auto& d) { d["spent"]["endorse_ids"].push_back(d["spent"]["grant_ids"][0]); },
         "loaded"},
        {"inv_id not spent", [](auto& d) { d["spent"]["invite_ids"] = ordered_json::array(); },
         "invariant: key 2: its ground is not among the spent"},
        {"grant without inv_id",
         [](auto& d) {
             // The invite ids are emptied as in the row before, which was refused; with inv_id
             // gone too, the grant id is the one ground left to look up, and the list loads.
             d["spent"]["invite_ids"] = ordered_json::array();
             d["keys"][2]["source"].erase("inv_id");
         },
         "loaded"},
        {"grant with inv_id null",
         [](auto& d) {
             // A null inv_id counts as none, so there is again no invite id to look up among the
             // spent.
             d["spent"]["invite_ids"] = ordered_json::array();
             d["keys"][2]["source"]["inv_id"] = nullptr;
         },
         "loaded"},
        {"grant without grant_id", [](auto& d) { d["keys"][2]["source"].erase("grant_id"); }, "not_parsable: Data…"},
        {"recovery replacing nothing", [](auto& d) { d["tombstones"][0]["source"]["replaced"] = ordered_json::array(); },
         "invariant: removed key 0: a recovery's replaced keys"},
        {"recovery parent also replaced",
         [](auto& d) { d["tombstones"][0]["source"]["parents"] = d["tombstones"][0]["source"]["replaced"]; },
         "invariant: removed key 0: a recovery's replaced keys"},
        {"pair with an extra member", [](auto& d) { d["keys"][0]["source"]["by"] = 1; }, "loaded"},
        {"endorse with an extra member", [](auto& d) { d["keys"][1]["source"]["x"] = 1; }, "not_parsable: Data…"},
        {"kind with a capital", [](auto& d) { d["keys"][0]["source"]["kind"] = "Pair"; }, "not_parsable: Data…"},
        {"device kind of 24 letters", [](auto& d) { d["keys"][0]["kind"] = std::string(24, 'a'); }, "loaded"},
        {"device kind of 25 letters", [](auto& d) { d["keys"][0]["kind"] = std::string(25, 'a'); }, "not_parsable: Data…"},
        {"platform with a hyphen", [](auto& d) { d["keys"][0]["platform"] = "a-b"; }, "not_parsable: Data…"},
        {"role with a capital", [](auto& d) { d["first_use_snapshot"]["people"][0]["role"] = "Owner"; },
         "not_parsable: Data…"},
        {"snapshot person not clean", [](auto& d) { d["first_use_snapshot"]["people"][0]["person"]["first_name"] = "Ann "; },
         "invariant: the first_use snapshot has a bad or repeated person"},
        {"last binding twice",
         [](auto& d) {
             // The two entries differ in role but share the user id: a person may appear once,
             // whatever the role.
             d["last_bindings"] = ordered_json::parse(
                 R"([{"telegram_user_id": 5, "role": "owner"}, {"telegram_user_id": 5, "role": "guest"}])");
         },
         "invariant: a last binding appears twice"},
        {"last bindings null", [](auto& d) { d["last_bindings"] = nullptr; }, "loaded"},
        {"party named empty", [](auto& d) { d["parties"][0]["party"] = ""; },
         "invariant: delegation 0: repeated, or a name, leader or time out of form"},
        {"party name with a line feed", [](auto& d) { d["parties"][0]["party"] = "a\nb"; },
         "invariant: delegation 0: repeated, or a name, leader or time out of form"},
        {"padded grant token", [](auto& d) { d["grant_token"] = d["grant_token"].template get<std::string>() + "=="; },
         "invariant: a grant token not of its form"},
        {"bad token before too many attempts",
         [](auto& d) {
             // Two rules are broken, a malformed token and 71 attempts; the token is reported, so
             // it is checked first.
             d["grant_token"] = "x";
             for (int i = 0; i < 70; ++i) d["attempts"].push_back(d["attempts"][0]);
         },
         "invariant: a grant token not of its form"},
        {"65 attempts, even all alike",
         [](auto& d) {
             // One attempt is there already, so this makes 65. They are all alike, yet the count
             // is reported and not the repetition, so the count is checked before the attempts are
             // compared.
             for (int i = 0; i < 64; ++i) d["attempts"].push_back(d["attempts"][0]);
         },
         "invariant: 65 attempts"},
        {"a key id with stray bits",
         [](auto& d) {
             // A key id is 32 bytes in 43 characters, 258 bits for 256, so the last character has
             // two spare bits that must be zero. 'B' (1) and 'C' (2) both set one of them, and
             // choosing by the present character makes sure the text changes. The id is refused as
             // it is read, not decoded to the same bytes.
             auto t = d["keys"][0]["key_id"].template get<std::string>();
             t.back() = t.back() == 'B' ? 'C' : 'B';
             d["keys"][0]["key_id"] = t;
         },
         "not_parsable: Data…"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, so no change carries over to the next.
        Base base;
        row.change(base.doc);
        // White space is added after every document, so each row that loads also shows that it is
        // accepted at the end of the file.
        std::string got = damage_of(base.doc.dump(2) + " \n");
        if (row.damage.ends_with("…")) {
            // The ellipsis takes more than one byte in UTF-8, so its length is taken from the
            // string; cutting one character would leave part of it in the prefix.
            std::string prefix = row.damage.substr(0, row.damage.size() - std::string("…").size());
            EXPECT_TRUE(got.starts_with(prefix)) << got;
        } else {
            EXPECT_EQ(got, row.damage);
        }
    }
}

// Many of these lists are filled with copies of one record. Such a list breaks the rule against
// repetition too, so a message about the count shows that the count is checked first, before any
// work on the single records.
TEST(ListFile, ListLimits) {
    Base base;
    auto& d = base.doc;
    auto key = d["keys"][0];
    auto tomb = d["tombstones"][1];
    // Changes a copy, so each case starts from the same valid document.
    auto with = [&](std::function<void(ordered_json&)> change) {
        ordered_json copy = d;
        change(copy);
        return damage_of(copy.dump());
    };
    EXPECT_EQ(with([&](auto& c) {
                  c["keys"] = ordered_json::array();
                  for (int i = 0; i < 257; ++i) c["keys"].push_back(key);
              }),
              "invariant: 257 active keys");
    EXPECT_EQ(with([&](auto& c) {
                  // 256 keys pass the limit on active keys by themselves. Together with 8192 + 2 =
                  // 8194 tombstones they break the limit that counts both.
                  c["keys"] = ordered_json::array();
                  for (int i = 0; i < 256; ++i) c["keys"].push_back(key);
                  for (int i = 0; i < 8192; ++i) c["tombstones"].push_back(tomb);
              }),
              "invariant: 256 keys and 8194 tombstones");
    EXPECT_EQ(with([&](auto& c) {
                  // One delegation is there already, so 256 more make 257.
                  for (int i = 0; i < 256; ++i) c["parties"].push_back(c["parties"][0]);
              }),
              "invariant: 257 delegations");
    EXPECT_EQ(with([&](auto& c) {
                  c["last_bindings"] = ordered_json::array();
                  for (int i = 0; i < 4097; ++i) c["last_bindings"].push_back({{"telegram_user_id", 1}, {"role", "owner"}});
              }),
              "invariant: 4097 last bindings");
    // Spreads i over the first two bytes, low byte first, which gives a different 16-byte id for
    // every i up to 65535.
    auto id = [](int i) {
        std::vector<std::uint8_t> b(16, 0);
        b[0] = static_cast<std::uint8_t>(i);
        b[1] = static_cast<std::uint8_t>(i >> 8);
        return base::base64url_encode(b);
    };
    // The limit is on the three spent lists together: 1 endorse id, 2 grant ids and 1 invite id,
    // plus 4093 new ones, make 4097. The new ids have to differ, as a repetition would be reported
    // in place of the count.
    EXPECT_EQ(with([&](auto& c) {
                  for (int i = 100; i < 100 + 4093; ++i) c["spent"]["invite_ids"].push_back(id(i));
              }),
              "invariant: 4097 spent ids");
    // Now 4098 ids with one repeated: the repetition is reported although the count is too high as
    // well. For the spent ids the order of the checks is thus the reverse of that for keys and
    // attempts.
    EXPECT_EQ(with([&](auto& c) {
                  for (int i = 100; i < 100 + 4093; ++i) c["spent"]["invite_ids"].push_back(id(i));
                  c["spent"]["invite_ids"].push_back(id(100));
              }),
              "invariant: a spent id appears twice");
    EXPECT_EQ(with([&](auto& c) {
                  auto p = c["first_use_snapshot"]["people"][0];
                  // With the person already there this makes 257. The ids run from 1000 to 1255,
                  // clear of user 7, so that nobody is repeated and the size is what fails.
                  for (int i = 0; i < 256; ++i) {
                      p["person"]["telegram_user_id"] = 1000 + i;
                      c["first_use_snapshot"]["people"].push_back(p);
                  }
              }),
              "invariant: the first_use snapshot is too large or dated before 1970");
}

// Both limits are kept by the reader: the writer turns the oversized lists into text without an
// error, and reading that text back refuses them.
TEST(ListFile, PerPersonLimits) {
    KeyList list;
    for (int i = 0; i < 17; ++i) list.keys.push_back(listed(fresh_key(), 7));
    auto bytes = serialize_viewer_keys_file(list).value();
    EXPECT_EQ(damage_of(bytes), "invariant: more than 16 keys of user 7");
    // Takes the list from 17 keys to 16, the most one user may have.
    list.keys.pop_back();
    EXPECT_EQ(damage_of(serialize_viewer_keys_file(list).value()), "loaded");

    KeyList tries;
    // The index in the message counts from 0, so "attempt 4" is the fifth one of user 3. Each is
    // valid by itself, with a count of 1 and equal times, and uses a fresh key, so it does not
    // count as a repetition.
    for (int i = 0; i < 5; ++i) tries.notes.attempts.push_back(Attempt{3, Role::Owner, fresh_key(), "browser", "linux", {}, 1, 1, 1});
    EXPECT_EQ(damage_of(serialize_viewer_keys_file(tries).value()), "invariant: attempt 4: too many of one person");
    tries.notes.attempts.pop_back();
    EXPECT_EQ(damage_of(serialize_viewer_keys_file(tries).value()), "loaded");
}

TEST(ListFile, LoadingFiles) {
    platform::TempDir tmp;
    auto& files = platform::real_files();
    EXPECT_TRUE(std::holds_alternative<ListLoad::Absent>(load_viewer_keys_file(tmp.path() / "none", files).outcome));
    // A missing directory is treated like a missing file: absent, not damaged.
    EXPECT_TRUE(
        std::holds_alternative<ListLoad::Absent>(load_viewer_keys_file(tmp.path() / "no" / "dir", files).outcome));

    auto bytes = serialize_viewer_keys_file(full_list()).value();
    // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
    // the file closed before the next load reads it.
    auto write = [&](const std::string& text) {
        std::ofstream(tmp.path() / "viewer_keys.json", std::ios::binary) << text;
    };
    // At the cap exactly: read and judged on its content.
    write(bytes + std::string(kMaxListFileBytes - bytes.size(), ' '));
    auto at_cap = load_viewer_keys_file(tmp.path() / "viewer_keys.json", files);
    ASSERT_TRUE(std::holds_alternative<ListLoad::Loaded>(at_cap.outcome));
    // The loader hands back the bytes as they were on disk, padding included, not a fresh
    // serialization.
    EXPECT_EQ(std::get<ListLoad::Loaded>(at_cap.outcome).bytes.size(), kMaxListFileBytes);

    // One space more than the case above, with content that would still load, so the size alone is
    // what is refused. The cap is 16 * 1024 * 1024 = 16777216 bytes.
    write(bytes + std::string(kMaxListFileBytes + 1 - bytes.size(), ' '));
    auto over = load_viewer_keys_file(tmp.path() / "viewer_keys.json", files);
    ASSERT_TRUE(std::holds_alternative<ListLoad::Damaged>(over.outcome));
    EXPECT_EQ(std::get<ListLoad::Damaged>(over.outcome).damage.display(), "too_large: more than 16777216 bytes");
}

TEST(ListFile, PersonInRange) {
    EXPECT_TRUE(telegram_user_id_in_range("Ann", std::nullopt, 1));
    // The largest id allowed, 2^53 - 1. Names are tidied on the way: the blank and the zero-width
    // space around "Ann" go, and a username of nothing but white space becomes none.
    auto top = telegram_user_id_in_range(" Ann\u200B ", std::string_view(" \t"), 9007199254740991);
    ASSERT_TRUE(top);
    EXPECT_EQ(top->first_name, "Ann");
    EXPECT_FALSE(top->username);
    // The values just outside both ends, 0 and 2^53, and a negative one. The names are absent
    // here, so the refusal is about the id.
    for (std::int64_t bad : {0LL, -1LL, 9007199254740992LL}) {
        auto r = telegram_user_id_in_range(std::nullopt, std::nullopt, bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "not valid: telegram_user_id is not in 1..=2^53-1");
    }
    EXPECT_EQ(format_opt_number(std::nullopt), "-");
    EXPECT_EQ(format_opt_number(12), "12");
}

}  // namespace
}  // namespace halvern::core::viewer_keys

namespace halvern::core::viewer_keys {
namespace {

// A list written by another program (keys made with the openssl tool, ids
// hashed apart from this code) reads, and writes back to the same bytes.
TEST(ListFile, KnownListReadsAndWritesBackTheSameBytes) {
    const char* data = std::getenv("HALVERN_TEST_DATA");
    // Unlike a missing Node, a missing data directory fails this test instead of skipping it. The
    // check has to come first, since no path can be made from a null pointer.
    ASSERT_NE(data, nullptr);
    std::ifstream in(fs::path(data) / "known_list.json", std::ios::binary);
    // The empty braces make a default iterator, which marks the end of the stream.
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto list = read_viewer_keys_file(bytes);
    ASSERT_TRUE(list) << list.error().display();
    ASSERT_EQ(list->keys.size(), 1u);
    EXPECT_TRUE(list->keys[0].rpk);
    // The delegation was made by the one listed key, which ties the two parts of the file
    // together.
    EXPECT_EQ(list->keys[0].key.key_id.text, list->notes.parties[0].by.text);
    EXPECT_TRUE(std::holds_alternative<origin::Replaced>(list->tombstones[0].origin));
    EXPECT_TRUE(list->trusted_devices_mode);
    // Byte for byte, so the stored file must follow this writer's layout exactly and have no line
    // feed after the last brace.
    EXPECT_EQ(serialize_viewer_keys_file(*list).value(), bytes);
}

}  // namespace
}  // namespace halvern::core::viewer_keys
