#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/json/reader.hpp"
#include "core/admission/viewer_keys/key/key_readers.hpp"
#include "core/state/agent_text/checks.hpp"
#include "core/state/agent_text/ids.hpp"
#include "core/state/agent_text/person.hpp"
#include "core/state/agent_text/trusted_refusal.hpp"

namespace halvern::core::agent_text {
namespace {

using std::nullopt;
using std::optional;
using std::string_view;

TEST(PersonLabels, TableOfNamesAndTheirSources) {
    struct Row {
        std::int64_t id;
        optional<string_view> first, user;
        string_view display;
        NameSource display_source;
        string_view label;
        NameSource label_source;
    };
    const Row rows[] = {
        {1, " \x01\t ", "@@@gamer", "@gamer", NameSource::Username, "@gamer", NameSource::Username},
        {123456789, nullopt, nullopt, "#123456789", NameSource::Id, "#123456789", NameSource::Id},
        {-5, nullopt, "@", "#-5", NameSource::Id, "#-5", NameSource::Id},
        {2, "Anna", nullopt, "Anna", NameSource::FirstName, "Anna", NameSource::FirstName},
        {3, "Anna", "anna_k", "Anna", NameSource::FirstName, "Anna (@anna_k)", NameSource::FirstNameAndUsername},
        {4, " Anna\u200f ", " \t", "Anna", NameSource::FirstName, "Anna", NameSource::FirstName},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(person_display_name(r.id, r.first, r.user), (PersonName{std::string(r.display), r.display_source}));
        EXPECT_EQ(format_person_label(r.id, r.first, r.user), (PersonName{std::string(r.label), r.label_source}));
    }
    EXPECT_EQ(name_source_text(NameSource::FirstNameAndUsername), "first_name+username");
}

TEST(PersonLabels, VerdictsAndBindingLists) {
    EXPECT_TRUE(verdict_admits("signed", nullopt));
    EXPECT_TRUE(verdict_admits("key_unconfirmed", nullopt));
    EXPECT_FALSE(verdict_admits("signed", std::string("late")));
    EXPECT_FALSE(verdict_admits("Signed", nullopt));
    EXPECT_FALSE(verdict_admits("key_revoked", nullopt));
    EXPECT_EQ(binding_list_text({{42, Role::Owner}, {7, nullopt}, {-5, Role::Guest}}), "42:owner,7:-,-5:guest");
    EXPECT_EQ(binding_list_text({}), "");
}

TEST(Ids, SixteenByteIdsAndKeys) {
    const std::string good = base::base64url_encode(std::string(16, '\x5a'));
    ASSERT_EQ(good.size(), 22u);
    std::string low_bits = good;
    low_bits.back() = 'B';  // its low bits carry no data and must be zero
    struct Row {
        std::string text;
        ParsedId::Kind kind;
    };
    const Row rows[] = {
        {"", ParsedId::Kind::None},
        {good, ParsedId::Kind::Bytes},
        {low_bits, ParsedId::Kind::Invalid},
        {good + "==", ParsedId::Kind::Invalid},
        {good.substr(0, 21) + "+", ParsedId::Kind::Invalid},
        {good.substr(0, 21), ParsedId::Kind::Invalid},
        {base::base64url_encode(std::string(32, '\x01')), ParsedId::Kind::Invalid},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        ParsedId parsed = parse_key_id(r.text);
        EXPECT_EQ(parsed.kind, r.kind);
        EXPECT_EQ(viewer_keys::is_key_id(r.text), r.kind == ParsedId::Kind::Bytes);
    }
    EXPECT_EQ(parse_key_id(good).bytes[15], 0x5a);

    std::string spki = base::base64url_encode(std::string(91, '\x30'));
    ASSERT_EQ(spki.size(), 122u);
    ASSERT_TRUE(viewer_keys::parse_spki(spki).has_value());
    EXPECT_FALSE(viewer_keys::parse_spki(spki.substr(1)).has_value());
    // 91 bytes that are no P-256 key are not a viewer's key.
    auto bytes = *viewer_keys::parse_spki(spki);
    EXPECT_FALSE(viewer_keys::parse_offered_viewer_key({bytes.begin(), bytes.end()}).has_value());
}

TEST(Checks, JsonDepthNeverWalksPastTheLimit) {
    auto parse = [](std::string_view text) { return *base::json::parse(text); };
    EXPECT_EQ(viewer_keys::json_depth_fits(parse("[[[]]]"), 8), 3u);
    EXPECT_EQ(viewer_keys::json_depth_fits(parse("\"deep\""), 0), 0u);
    EXPECT_EQ(viewer_keys::json_depth_fits(parse("{\"a\":[1,{\"b\":[]}],\"c\":2}"), 8), 4u);
    std::string twenty = std::string(20, '[') + std::string(20, ']');
    std::uint64_t depth = viewer_keys::json_depth_fits(parse(twenty), 8);
    EXPECT_GE(depth, 9u);
    EXPECT_LE(depth, 9u);  // limit + 1: nothing below is walked
    EXPECT_EQ(viewer_keys::json_depth_fits(parse("[[1]]"), 0), 1u);
}

TEST(Checks, DeviceNames) {
    const std::string sixty_four(64, 'n');
    struct Row {
        std::string text;
        optional<std::string> name;
        std::string_view code;
    };
    const Row rows[] = {
        {"  " + sixty_four + " ", sixty_four, ""},
        {sixty_four + "n", nullopt, "too_long"},
        {"\xEF\xBB\xBF Gaming PC \xEF\xBB\xBF", "Gaming PC", ""},
        {"Gaming\tPC", nullopt, "control_char"},
        {"Gaming\xC2\x85PC", nullopt, "control_char"},
        {"    ", nullopt, "empty"},
        {"\xEF\xBB\xBF", nullopt, "empty"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        auto got = normalize_device_name(r.text);
        if (r.name) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, *r.name);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().code(), r.code);
        }
    }
    EXPECT_EQ(normalize_device_name(sixty_four + "n").error().display(),
              "a device name is at most 64 characters, this one is 65");
}

TEST(Checks, ShapeErrorTexts) {
    EXPECT_EQ(ContractShapeError{"build.commit"}.display(), "build.commit is not the contract's shape");
    EXPECT_EQ(BeaconShapeError{"version"}.display(), "the start failure beacon's version is not the contract's shape");
}

TEST(Checks, StunServersOfASessionRequest) {
    struct Row {
        std::vector<std::string> urls;
        std::vector<std::string> servers;
    };
    const Row rows[] = {
        {{"turn:relay.example:3478?transport=tcp", "stun:stun.example", "TURN:relay.example:443"}, {"stun.example:3478"}},
        {{"stun:a", "stun:b", "stun:c", "stun:d", "stun:e"},
         {"a:3478", "b:3478", "c:3478", "d:3478"}},
        {{"turn:same.example:5349;transport=udp", "stun:same.example:5349"}, {"same.example:5349"}},
        {{"stun:[::1]", "stun:[::1]:9000", "turns:secure.example", "stun: ", "stun:x?Transport=TCP"},
         {"[::1]:3478", "[::1]:9000"}},
    };
    for (const auto& r : rows) EXPECT_EQ(ice_server_urls(r.urls), r.servers);
}

TEST(Checks, WallClockBefore1970IsZero) {
    base::ManualClock clock;
    clock.set_wall_unix_ms(-1000);
    EXPECT_EQ(unix_ms_now(clock), 0u);
    clock.set_wall_unix_ms(1'700'000'000'123);
    EXPECT_EQ(unix_ms_now(clock), 1'700'000'000'123u);
}

TEST(TrustedRefusals, EveryCodeAndSentence) {
    EXPECT_EQ(trusted_refusal_code(TrustedRefusal::Session), "session");
    EXPECT_EQ(trusted_refusal_text(TrustedRefusal::Slow), "the write outlived its limit; it lands in the background");
    EXPECT_EQ(trusted_refusal_code(TrustedRefusal::Role), "role");
    EXPECT_EQ(trusted_refusal_text(TrustedRefusal::NoOwnerDevice),
              "no confirmed owner device: the owner could not connect in strict mode");
    EXPECT_EQ(static_cast<std::size_t>(TrustedRefusal::Role) + 1, kTrustedRefusals);
}

}  // namespace
}  // namespace halvern::core::agent_text
