/*
 * Checks how a server's quality profile is read, refused or replaced by the built-in policy, and
 * what the loader logs about it. Most tests write the built-in policy out as a JSON profile,
 * change a value or two and compare the full list of problems, so an extra problem fails as surely
 * as a missing one. The helpers build on one another: values_of fills profile_of, member and erase
 * edit the result, and problems_of reads it. Some tests also send the profile through a session
 * request's text, as a session would.
 */
#include "core/quality/quality/policy.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log/capture_sink.hpp"
#include "transport/signaling/messages/server_message.hpp"

namespace halvern::core::quality {
namespace {

using base::json::Value;

}  // namespace

// Stands outside the unnamed namespaces because GoogleTest finds PrintTo by argument-dependent
// lookup, which searches the namespace of ProfileProblem itself and does not look into an unnamed
// one inside it.
void PrintTo(const ProfileProblem& p, std::ostream* os) { *os << p.path << " / " << p.expected; }

namespace {

// Test values are given as JSON text because the spelling matters to the reader: 8000 is a whole
// number, while 8000.0 and 8e3 are not. Text that does not parse fails the test and yields a
// default Value, so the caller can go on.
Value text_value(std::string_view text) {
    auto v = base::json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value{};
}

// One overload for each type a policy field can have; values_of picks among them by the field's
// type, so a field of a new type needs an overload here.
Value to_value(double v) { return v; }
Value to_value(float v) { return static_cast<double>(v); }
// Widened by name to the 64-bit integer so that it stays a whole number in the JSON. As a double
// it would be refused by the fields that take whole numbers only.
Value to_value(std::uint32_t v) { return std::uint64_t{v}; }
Value to_value(std::uint64_t v) { return v; }
Value to_value(const std::vector<std::uint32_t>& list) {
    base::json::Array out(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) out[i] = std::uint64_t{list[i]};
    return out;
}
Value to_value(const std::vector<Rung>& ladder) {
    base::json::Array out;
    for (const auto& r : ladder) out.push_back(base::json::Object{{"max_h", std::uint64_t{r.max_h}}, {"fps", std::uint64_t{r.fps}}});
    return out;
}

// A policy written as the "values" object of a profile, in table order.
Value values_of(const QualityPolicy& p) {
    base::json::Object values;
// The included table expands to one line for each field, using only its key here, so a field added
// to the table turns up in these profiles without an edit. The key serves twice: as the JSON name
// and as the member of QualityPolicy.
#define QP_FIELD(kind, key, lo, hi, exclusive, fallback) values.emplace_back(#key, to_value(p.key));
#define QP_LIST(kind, key, lo, hi) values.emplace_back(#key, to_value(p.key));
#include "core/quality/quality/policy_fields.inc"
#undef QP_FIELD
#undef QP_LIST
    return values;
}

Value profile_of(const QualityPolicy& p, std::string id = "studio-2", std::uint64_t v = 7) {
    return base::json::Object{{"id", std::move(id)}, {"v", v}, {"values", values_of(p)}};
}

// The profile field of a session request's text (none: left out), through
// the signalling reader.
std::optional<transport::signaling::JsonDocument> request_profile(std::optional<std::string> profile_text) {
    // Doubled braces are fmt's way to write single ones. The last {} takes either nothing or a
    // comma with the whole field, so the text is well formed in both cases. The profile goes in as
    // raw text, which lets a caller send null or a bare string.
    const auto text = fmt::format(
        R"({{"type":"session_request","session_id":"s1","telegram_user_id":1,)"
        R"("turn":{{"urls":["turn:a"],"username":"u","credential":"c"}}{}}})",
        profile_text ? ",\"quality_profile\":" + *profile_text : "");
    auto message = transport::signaling::deserialize_server_message(text);
    EXPECT_TRUE(message) << (message ? "" : message.error());
    if (!message) return {};
    return message->as<transport::signaling::ServerToAgent::SessionRequest>().quality_profile;
}

// Writing the profile to text and reading it back puts it through the number formatting and
// parsing that a real request goes through, not just through the values built in memory.
Value through_request(const Value& profile) {
    const auto document = request_profile(base::json::to_string(profile));
    EXPECT_TRUE(document);
    return document ? document->value : Value{};
}

// Returns the first member of that name and adds an empty one if there is none, so assigning
// through it either replaces or creates. The reference points into the object's own storage, and
// adding or removing members of that object can make it invalid.
Value& member(Value& object, std::string_view key) {
    for (auto& [name, value] : object.as_object()) {
        if (name == key) return value;
    }
    object.as_object().emplace_back(std::string(key), Value{});
    return object.as_object().back().second;
}

void erase(Value& object, std::string_view key) {
    std::erase_if(object.as_object(), [key](const base::json::Member& m) { return m.first == key; });
}

// An empty list means the profile was accepted, so a test that expects acceptance compares with an
// empty list.
std::vector<ProfileProblem> problems_of(const Value& profile) {
    auto reading = read_quality_profile(profile);
    if (auto* r = std::get_if<ProfileRefusal>(&reading)) return r->problems;
    return {};
}

TEST(QualityPolicy, TheFallbackWrittenAsAProfileReadsBackAcceptedAndEqual) {
    const auto fallback = fallback_quality_policy(FallbackReason::Absent);
    EXPECT_EQ(fallback.name, "builtin.v1");
    auto reading = read_quality_profile(through_request(profile_of(*fallback.policy)));
    auto* accepted = std::get_if<AcceptedProfile>(&reading);
    // The text after << is evaluated only when the assertion fails, and then the reading holds the
    // refusal that std::get asks for.
    ASSERT_NE(accepted, nullptr) << std::get<ProfileRefusal>(reading).problems.front().path;
    EXPECT_EQ(accepted->id, "studio-2");
    EXPECT_EQ(accepted->v, 7u);
    EXPECT_EQ(accepted->policy, *fallback.policy);
    EXPECT_EQ(accepted->unknown_count, 0u);
    // Pins the size of the table, so adding or removing a field means changing this number too.
    // The place of ladder at index 4 is also relied on by the test of forty problems below.
    EXPECT_EQ(policy_field_table().size(), 90u);
    EXPECT_EQ(policy_field_table()[4].key, "ladder");
    EXPECT_EQ(rung_text(fallback.policy->ladder[0]), "720p@30");
}

TEST(QualityPolicy, TheLoaderNamesTheOutcomeInOneInfoLine) {
    const auto builtin = builtin_quality_policy();
    auto refused = profile_of(builtin);
    // The lower bound of qp_up is exclusive, so exactly 16 is refused while 16.5 would pass. With
    // the missing drop_share this makes two problems; the unknown field adds none.
    member(member(refused, "values"), "qp_up") = 16.0;
    member(member(refused, "values"), "v") = 1;  // unknown, does not matter
    erase(member(refused, "values"), "drop_share");
    const auto accepted = profile_of(builtin);

    struct Case {
        const Value* profile;
        std::string line;
        std::string name;
        PolicySource source;
        std::optional<FallbackReason> reason;
    };
    const Case cases[] = {
        {nullptr, "quality profile session=s1 profile=builtin.v1 source=fallback reason=absent", "builtin.v1",
         PolicySource::Fallback, FallbackReason::Absent},
        {&refused, "quality profile session=s1 profile=builtin.v1 source=fallback reason=invalid", "builtin.v1",
         PolicySource::Fallback, FallbackReason::Invalid},
        {&accepted, "quality profile session=s1 profile=studio-2.v7 source=server", "studio-2.v7",
         PolicySource::Server, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so finding exactly one line proves that this load wrote it
        // once.
        log::ScopedCapture logs;
        const auto policy = load_quality_profile("s1", c.profile);
        EXPECT_EQ(policy.name, c.name);
        EXPECT_EQ(policy.source, c.source);
        EXPECT_EQ(policy.reason, c.reason);
        ASSERT_NE(policy.policy, nullptr);
        const auto lines = logs->find(log::Level::Info, c.line);
        ASSERT_EQ(lines.size(), 1u) << c.line;
        // The whole outcome stands in the message text, with nothing moved into structured fields.
        EXPECT_TRUE(lines[0].fields.empty());
        EXPECT_EQ(lines[0].target, "halvern_core::quality");
    }

    // Straight from a request's text: none, refused, accepted.
    EXPECT_EQ(load_quality_profile("s1", request_profile(std::nullopt)).reason, FallbackReason::Absent);
    // An explicit null counts as no profile, the same as leaving the field out. A value of another
    // wrong kind, such as a string, counts as an invalid one.
    EXPECT_EQ(load_quality_profile("s1", request_profile("null")).reason, FallbackReason::Absent);
    EXPECT_EQ(load_quality_profile("s1", request_profile(R"("studio")")).reason, FallbackReason::Invalid);
    EXPECT_EQ(load_quality_profile("s1", request_profile(base::json::to_string(accepted))).name, "studio-2.v7");

    // Starts after the loads above so that their debug lines are not counted.
    log::ScopedCapture logs;
    (void)load_quality_profile("s1", &refused);
    const auto debug = logs->find(log::Level::Debug, "quality profile refused; the session runs on the fallback");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(log::field_text(*debug[0].field("count")), "2");
    // Problems are named in table order, not in the order the test made them. Only the paths are
    // logged; what was expected at each is left out, as the last check shows.
    EXPECT_EQ(log::field_text(*debug[0].field("rules")), "values.qp_up,values.drop_share");
    EXPECT_EQ(debug[0].field("expected"), nullptr);
}

TEST(QualityPolicy, IdAndVersionAcceptOnlyTheirForms) {
    struct Case {
        const char* key;
        const char* value;
        bool ok;
    };
    // The slug starts with a letter, may end in a hyphen and has at most 32 characters: the long
    // id ending in abc has 33 and fails, the one ending in ab has 32 and passes. A version must be
    // written as a plain integer, so 1.0 and 1e3 fail although their values are whole.
    const Case cases[] = {
        {"id", R"("Gaming-1")", false}, {"id", R"("1pc")", false}, {"id", R"("")", false},
        {"id", R"("abcdefghijabcdefghijabcdefghijabc")", false}, {"id", "7", false}, {"id", R"("a")", true},
        {"id", R"("a-")", true}, {"id", R"("x9-y")", true}, {"id", R"("abcdefghijabcdefghijabcdefghijab")", true},
        {"v", "0", false}, {"v", "1000001", false}, {"v", "1.0", false}, {"v", "-3", false}, {"v", "-0", false},
        {"v", "1e3", false}, {"v", R"("2")", false}, {"v", "1", true}, {"v", "1000000", true},
    };
    for (const auto& c : cases) {
        auto profile = profile_of(builtin_quality_policy());
        member(profile, c.key) = text_value(c.value);
        const std::string_view expected = std::string_view(c.key) == "id" ? "a lowercase slug" : "a version of 1 to 1000000";
        const auto want = c.ok ? std::vector<ProfileProblem>{}
                               : std::vector<ProfileProblem>{{c.key, std::string(expected)}};
        EXPECT_EQ(problems_of(profile), want) << c.key << " = " << c.value;
    }
    // A missing id or version gives the same problem as a bad one, and both are reported in one
    // reading, id first.
    auto no_id = profile_of(builtin_quality_policy());
    erase(no_id, "id");
    erase(no_id, "v");
    EXPECT_EQ(problems_of(no_id),
              (std::vector<ProfileProblem>{{"id", "a lowercase slug"}, {"v", "a version of 1 to 1000000"}}));
}

TEST(QualityPolicy, FieldValuesAreCheckedByKindAndRange) {
    struct Case {
        const char* key;
        const char* value;
        std::vector<ProfileProblem> want;  // empty: accepted
    };
    const auto whole = [](const char* key) {
        return std::vector<ProfileProblem>{{fmt::format("values.{}", key), "a whole number in its range"}};
    };
    const auto number = [](const char* key) {
        return std::vector<ProfileProblem>{{fmt::format("values.{}", key), "a number in its range"}};
    };
    // Rows come in pairs around a limit where they can. 64000 for up_after_ms equals the dwell
    // maximum and passes; 64001 is within the field's own range but breaks the rule between the
    // two, which is reported under the other field's path. The value 18446744073709551616 is 2 to
    // the 64th, one more than 64 bits can hold. A minus zero is refused for whole numbers and
    // accepted for the others.
    const Case cases[] = {
        {"up_after_ms", "8000.0", whole("up_after_ms")},
        {"up_after_ms", "8e3", whole("up_after_ms")},
        {"up_after_ms", "-3", whole("up_after_ms")},
        {"up_after_ms", "-0", whole("up_after_ms")},
        {"up_after_ms", "120001", whole("up_after_ms")},
        {"up_after_ms", "\"8000\"", whole("up_after_ms")},
        {"up_after_ms", "18446744073709551616", whole("up_after_ms")},
        {"up_after_ms", "64000", {}},
        {"up_after_ms", "64001",
         {{"values.cpu_climb_dwell_max_ms", "cpu_climb_dwell_max_ms must be at least up_after_ms"}}},
        {"up_headroom", "2", {}},
        {"up_headroom", "4.0001", number("up_headroom")},
        {"up_headroom", "true", number("up_headroom")},
        {"pushback_depth", "0", {}},
        {"pushback_depth", "-0", {}},
        {"qp_up", "16", number("qp_up")},
        {"qp_up", "16.5", {}},
        {"qp_down", "16", number("qp_down")},
        {"brake_release_per_sec", "1", number("brake_release_per_sec")},
        {"brake_release_per_sec", "1.01", {}},
        {"drain_enter_rtt_ms", "200", {}},
        {"drain_enter_rtt_ms", "199", whole("drain_enter_rtt_ms")},
        {"informative_half_life_ms", "99", whole("informative_half_life_ms")},
        {"ladder", R"({"max_h":720,"fps":30})", {{"values.ladder", "a list"}}},
        {"ladder", "[]", {{"values.ladder", "a list of the allowed length"}}},
        {"ladder", R"(["720p"])", {{"values.ladder.0", "a rung {max_h, fps}"}}},
        {"ladder", R"([{"max_h":100,"fps":0}])",
         {{"values.ladder.0.max_h", "a height of 144 to 2160"}, {"values.ladder.0.fps", "a frame rate of 1 to 120"}}},
        {"ladder", R"([{"max_h":720.0,"fps":30}])", {{"values.ladder.0.max_h", "a height of 144 to 2160"}}},
        {"ladder", R"([{"max_h":720}])", {{"values.ladder.0.fps", "a frame rate of 1 to 120"}}},
        {"ladder", R"([{"max_h":720,"fps":30},{"max_h":720,"fps":30}])",
         {{"values.ladder.1", "the ladder goes best first: heights fall, fps falls within one"}}},
        {"ladder", R"([{"max_h":720,"fps":30},{"max_h":720,"fps":60}])",
         {{"values.ladder.1", "the ladder goes best first: heights fall, fps falls within one"}}},
        {"ladder", R"([{"max_h":540,"fps":30},{"max_h":720,"fps":30}])",
         {{"values.ladder.1", "the ladder goes best first: heights fall, fps falls within one"}}},
        {"ladder", R"([{"max_h":720,"fps":30},{"max_h":720,"fps":15}])", {}},
        {"pinned_fps", "[30,30,8]", {{"values.pinned_fps.1", "pinned frame rates fall, best first"}}},
        {"pinned_fps", "[30,0,121]",
         {{"values.pinned_fps.1", "a frame rate of 1 to 120"}, {"values.pinned_fps.2", "a frame rate of 1 to 120"}}},
        {"pinned_fps", "[9,8,7,6,5,4,3,2,1]", {{"values.pinned_fps", "a list of the allowed length"}}},
        {"probe_opening_ms", "4600",
         {{"values.probe_opening_ms", "probe_opening_ms must end before pelago's periodic probe"}}},
        {"probe_opening_ms", "4599", {}},
        {"probe_opening_latest_ms", "2999",
         {{"values.probe_opening_latest_ms", "probe_opening_latest_ms must be at least probe_opening_ms"}}},
        {"absorb_ratio", "1.4", {{"values.quality_ratio_best", "absorb_ratio must be at least quality_ratio_best"}}},
        {"absorb_ratio", "0.6",
         {{"values.absorb_ratio", "a number in its range"}}},
        {"absorb_ratio", "1.5", {}},
        {"start_rung_index", "5",
         {{"values.start_rung_index", "start_rung_index must be a rung of the ladder"}}},
        {"start_rung_index", "4", {}},
        {"brake_clear_loss", "0.08", {{"values.brake_clear_loss", "brake_clear_loss must be under brake_loss"}}},
        {"qp_down", "30", {{"values.qp_up", "qp_up must be under qp_down"}}},
        {"trying_share", "0.81", {{"values.trying_share", "trying_share must be at most spending_share"}}},
        {"clean_rtt_margin_ms", "75", {}},
        {"rtt_margin_ms", "29",
         {{"values.clean_rtt_margin_ms", "clean_rtt_margin_ms must be at most rtt_margin_ms"}}},
        {"startup_trying_ms", "8001",
         {{"values.startup_trying_ms", "startup_trying_ms must fit in startup_decide_after_ms"}}},
    };
    // Each case changes one value in a fresh built-in profile, so a broken rule between two fields
    // always comes from the new value meeting an unchanged built-in one. An absorb_ratio of 0.6 is
    // also under quality_ratio_best, yet only its range is reported: a field that fails by itself
    // adds no problem from the rules between fields.
    for (const auto& c : cases) {
        auto profile = profile_of(builtin_quality_policy());
        member(member(profile, "values"), c.key) = text_value(c.value);
        EXPECT_EQ(problems_of(profile), c.want) << c.key << " = " << c.value;
    }

    // Low and balanced above the absorb ratio too: each ratio under its own path, low first.
    auto ratios = profile_of(builtin_quality_policy());
    // This reference survives the edits below because they replace members that already exist and
    // add none.
    auto& values = member(ratios, "values");
    member(values, "absorb_ratio") = 1.0;
    member(values, "quality_ratio_low") = 2.0;
    member(values, "quality_ratio_balanced") = 3.0;
    member(values, "quality_ratio_best") = 4.0;
    EXPECT_EQ(problems_of(ratios),
              (std::vector<ProfileProblem>{
                  {"values.quality_ratio_low", "absorb_ratio must be at least quality_ratio_low"},
                  {"values.quality_ratio_balanced", "absorb_ratio must be at least quality_ratio_balanced"},
                  {"values.quality_ratio_best", "absorb_ratio must be at least quality_ratio_best"}}));

    auto seventeen = profile_of(builtin_quality_policy());
    base::json::Array rungs;
    // Heights run from 2160 down to 2144 at a steady 30 fps, so the rungs are in range and in
    // order, and the count of 17 is the only thing wrong.
    for (std::uint64_t i = 0; i < 17; ++i) rungs.push_back(base::json::Object{{"max_h", 2160 - i}, {"fps", std::uint64_t{30}}});
    member(member(seventeen, "values"), "ladder") = std::move(rungs);
    EXPECT_EQ(problems_of(seventeen), (std::vector<ProfileProblem>{{"values.ladder", "a list of the allowed length"}}));

    auto missing = profile_of(builtin_quality_policy());
    erase(member(missing, "values"), "roomy_late_factor");
    EXPECT_EQ(problems_of(missing), (std::vector<ProfileProblem>{{"values.roomy_late_factor", "a required field"}}));
}

TEST(QualityPolicy, ARepeatedKeyCountsOnceWithItsLastValue) {
    auto last_good = profile_of(builtin_quality_policy());
    auto& values = member(last_good, "values").as_object();
    // The bad value goes in front of the good one that is already there, so acceptance shows that
    // the last value wins and that the earlier one is not checked at all.
    values.insert(values.begin(), {"up_after_ms", Value("late")});
    // Inserting at the front moves the members of the profile, so the values reference must not be
    // used after this line.
    last_good.as_object().insert(last_good.as_object().begin(), {"v", Value(0)});
    last_good.as_object().push_back({"extra", Value(1)});
    last_good.as_object().push_back({"extra", Value(2)});
    auto reading = read_quality_profile(last_good);
    auto* accepted = std::get_if<AcceptedProfile>(&reading);
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->policy.up_after_ms, 8000u);
    EXPECT_EQ(accepted->unknown_count, 1u);

    auto last_bad = profile_of(builtin_quality_policy());
    // The reverse order: a good 8000 comes first, and the later 8000.0 still gets the profile
    // refused.
    member(last_bad, "values").as_object().push_back({"up_after_ms", Value(8000.0)});
    EXPECT_EQ(problems_of(last_bad),
              (std::vector<ProfileProblem>{{"values.up_after_ms", "a whole number in its range"}}));
}

TEST(QualityPolicy, RefusalsKeepThirtyTwoProblemsAndTheTotal) {
    auto profile = profile_of(builtin_quality_policy());
    auto& values = member(profile, "values").as_object();
    // The members stand in table order, so this spoils the first forty fields. Each gives one
    // problem, and the total of exactly 40 shows that no rule between fields adds another on top.
    for (std::size_t i = 0; i < 40; ++i) values[i].second = Value("x");
    auto reading = read_quality_profile(profile);
    const auto& refusal = std::get<ProfileRefusal>(reading);
    EXPECT_EQ(refusal.total, 40u);
    ASSERT_EQ(refusal.problems.size(), 32u);
    EXPECT_EQ(refusal.problems.front().path, "values.fps_factor_exp");
    EXPECT_EQ(refusal.problems[4], (ProfileProblem{"values.ladder", "a list"}));
    EXPECT_EQ(refusal.problems.back().path, fmt::format("values.{}", policy_field_table()[31].key));

    log::ScopedCapture logs;
    (void)load_quality_profile("s1", &profile);
    const auto debug = logs->find(log::Level::Debug, "quality profile refused; the session runs on the fallback");
    ASSERT_EQ(debug.size(), 1u);
    // The log gives the total, not the 32 that were kept.
    EXPECT_EQ(log::field_text(*debug[0].field("count")), "40");
}

TEST(QualityPolicy, UnknownFieldsAreCountedListedAndLoggedSafely) {
    auto profile = profile_of(builtin_quality_policy());
    auto& values = member(profile, "values").as_object();
    // Seventeen of these, two more names under values and one at the top level make the 20
    // counted. The list keeps 16: the top-level name, then the others sorted by name and not by
    // position, which leaves room for zz00 to zz12.
    for (int i = 0; i < 17; ++i) values.push_back({fmt::format("zz{:02}", i), Value(1)});
    values.push_back({"x y", Value(1)});
    values.push_back({std::string(60, 'k') + "\xC3\xA9", Value(1)});
    profile.as_object().push_back({"a\n\"b", Value(1)});
    auto reading = read_quality_profile(profile);
    const auto& accepted = std::get<AcceptedProfile>(reading);
    EXPECT_EQ(accepted.unknown_count, 20u);
    ASSERT_EQ(accepted.unknown_fields.size(), 16u);
    EXPECT_EQ(accepted.unknown_fields[0], "a\n\"b");  // the top level first, unchanged
    EXPECT_EQ(accepted.unknown_fields[1], "values." + std::string(60, 'k') + "\xC3\xA9");
    EXPECT_EQ(accepted.unknown_fields[2], "values.x y");
    EXPECT_EQ(accepted.unknown_fields[3], "values.zz00");

    log::ScopedCapture logs;
    (void)load_quality_profile("s1", &profile);
    const auto debug = logs->find(log::Level::Debug, "quality profile: fields this agent does not know, ignored");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(log::field_text(*debug[0].field("count")), "20");
    const auto fields = log::field_text(*debug[0].field("fields"));
    // Names are cleaned and cut only for the log. The newline and the quote each become a question
    // mark, and a name is cut at 48 characters: 7 for the prefix values. and 41 of the k's.
    EXPECT_TRUE(fields.starts_with("a??b,values." + std::string(41, 'k') + ",values.x?y,values.zz00,")) << fields;

    // A character of two bytes becomes one question mark, not two. In the next check it takes the
    // 48th place, and the letters after it are cut off.
    EXPECT_EQ(loggable_field_name("\xC3\xA9t\xC3\xA9"), "?t?");
    EXPECT_EQ(loggable_field_name(std::string(47, 'a') + "\xC3\xA9zz"), std::string(47, 'a') + "?");
}

TEST(QualityPolicy, ProfilesOfTheWrongShapeAreRefusedEarly) {
    EXPECT_EQ(problems_of(Value("studio")),
              (std::vector<ProfileProblem>{{"profile", "an object {id, v, values}"}}));
    auto array_values = profile_of(builtin_quality_policy());
    // An array in place of the object gives one problem for values as a whole, not one for each
    // missing field.
    member(array_values, "values") = base::json::Array{};
    EXPECT_EQ(problems_of(array_values), (std::vector<ProfileProblem>{{"values", "an object of every field"}}));
    const auto empty = base::json::Object{};
    EXPECT_EQ(problems_of(empty), (std::vector<ProfileProblem>{{"id", "a lowercase slug"},
                                                               {"v", "a version of 1 to 1000000"},
                                                               {"values", "an object of every field"}}));
}

}  // namespace
}  // namespace halvern::core::quality
