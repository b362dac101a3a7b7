// The trusted-devices view in the page's terms, and `get_trusted` reading
// the published view beside the live keys.

#include "app/src/window/home/trusted_view.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "app/src/owner/commands/tests/command_fixture.hpp"
#include "app/src/window/home/trusted_source.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log/capture_sink.hpp"
#include "base/runtime/manual_runtime.hpp"

namespace halvern::app::home {
namespace {

namespace trusted = core::trusted;
using core::viewer_keys::Role;

// One repeated letter makes keys easy to tell apart in the output: key('A') shows its key_short as
// "AAAAAAAA".
core::text::KeyId key(char c) { return core::text::KeyId{std::string(43, c), {}}; }

// The defaults are a kind the page knows and the source "pair", which the page calls "pairing".
// Tests replace only what they are about.
trusted::DeviceView device(char c, std::string kind = "telegram", std::string source = "pair") {
    trusted::DeviceView d;
    d.key_id = key(c);
    d.kind = std::move(kind);
    d.platform = "android";
    d.source = std::move(source);
    d.added_at = 1700000000000;
    return d;
}

trusted::TrustedView one_person() {
    trusted::TrustedView v;
    // Cleared explicitly, since a view with damage would not be reported with the state "ok".
    v.damage.reset();
    v.token = 7;
    trusted::PersonView p;
    p.telegram_user_id = 42;
    p.username = "ann";
    p.role = Role::Owner;
    p.devices.push_back(device('A'));
    v.people.push_back(p);
    return v;
}

// Compares the whole text and not parsed values, so a changed key order, an added key or a null
// turned into an omitted key fails here.
TEST(TrustedView, TheFullFormInItsOrder) {
    auto v = one_person();
    // Refers into the device list, so no device may be added to this person while it is in use.
    auto& d = v.people[0].devices[0];
    d.party_id = "p1";
    d.by = trusted::DeviceOrigin{"browser", "linux"};
    d.by_key_id = key('B');
    d.last_used_at = 1700000000500;
    d.dependents = 2;
    // The numbers are the first time, the last time and the count. They come out as first_at 10,
    // last_at 20 and count 3, with "at" repeating the last time. "Telegram" with a capital T gives
    // a null kind.
    v.people[0].attempts.push_back({key('C'), "Telegram", "ios", 10, 20, 3});
    v.waiting = {-5, 9};
    v.parties.push_back({"p1", "Friends", {5, std::nullopt, "lead"}});
    v.owner_device = trusted::OwnerDevice::NeedsConfirm;
    std::string a(43, 'A'), b(43, 'B'), c(43, 'C');
    // The device's role is "guest" although the person is an owner, so the two roles are separate
    // values. The empty second argument means no key is live, hence in_session is false.
    EXPECT_EQ(trusted_window_view(v, {}),
              R"({"state":"ok","damage":null,"trusted_mode":true,"people":[{"telegram_user_id":42,"first_name":null,)"
              R"("username":"ann","devices":[{"kind":"telegram","platform":"android","key_id":")" + a +
                  R"(","key_short":"AAAAAAAA","role":"guest","source":"pairing","party_id":"p1",)"
                  R"("by":{"kind":"browser","platform":"linux"},"by_key_id":")" + b +
                  R"(","unconfirmed":false,"dependents":2,"added_at":1700000000000,"last_used_at":1700000000500,)"
                  R"("in_session":false}],"attempts":[{"kind":null,"platform":"ios","key_id":")" + c +
                  R"(","key_short":"CCCCCCCC","count":3,"first_at":10,"last_at":20,"at":20}],"role":"owner",)"
                  R"("needs_second_step":false}],"waiting":[-5,9],"owner_device":"needs_confirm","clean":true,)"
                  R"("token":"7","full":false,"parties":[{"party_id":"p1","party":"Friends",)"
                  R"("leader":{"telegram_user_id":5,"first_name":null,"username":"lead"}}]})");
}

// A failed parse is recorded and an empty value returned, so an empty result is never dereferenced
// here.
base::json::Value parsed(const std::string& text) {
    auto v = base::json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : base::json::Value{};
}

TEST(TrustedView, EdgesOfTheViewsValues) {
    log::ScopedCapture logs;
    struct Row {
        // Each row changes a fresh one_person() view and then checks the parsed JSON made from it,
        // so rows do not affect one another.
        const char* name;
        std::function<void(trusted::TrustedView&)> change;
        std::function<void(const base::json::Value&)> check;
    };
    // Returns a copy of the device, so the result does not depend on how long the parsed value
    // lives.
    auto first_device = [](const base::json::Value& v) {
        return v.find("people")->as_array().at(0).find("devices")->as_array().at(0);
    };
    const Row rows[] = {
        {"damaged with nobody",
         [](auto& v) {
             v.people.clear();
             // Only three values are given, and can_reopen still comes out true: that is the
             // default of the fourth. The reason "invariant" is shown to the page as "corrupt".
             v.damage = trusted::DamageView{"invariant", true, false};
         },
         [](const auto& v) {
             EXPECT_EQ(v.find("state")->as_string(), "damaged");
             EXPECT_EQ(base::json::to_string(*v.find("damage")),
                       R"({"reason":"corrupt","can_restore":true,"can_reset":false,"can_reopen":true})");
         }},
        {"a list another user planted offers only what works",
         [](auto& v) { v.damage = trusted::DamageView{"unreadable", true, true, false}; },
         [](const auto& v) {
             EXPECT_EQ(base::json::to_string(*v.find("damage")),
                       R"({"reason":"unreadable","can_restore":true,"can_reset":true,"can_reopen":false})");
         }},
        {"newer version", [](auto& v) { v.damage = trusted::DamageView{"newer_version", false, true}; },
         [](const auto& v) { EXPECT_EQ(v.find("damage")->find("reason")->as_string(), "newer_version"); }},
        {"kinds not quite ours",
         [](auto& v) {
             // Kinds are matched exactly: a capital letter or a trailing space is enough to make
             // the kind null, while "telegram_desktop" is known as it stands.
             v.people[0].devices = {device('A', "Telegram"), device('B', "telegram "), device('C', "telegram_desktop")};
         },
         [](const auto& v) {
             auto& ds = v.find("people")->as_array().at(0).find("devices")->as_array();
             EXPECT_TRUE(ds.at(0).find("kind")->is_null());
             EXPECT_TRUE(ds.at(1).find("kind")->is_null());
             EXPECT_EQ(ds.at(1).find("platform")->as_string(), "android");
             EXPECT_EQ(ds.at(2).find("kind")->as_string(), "telegram_desktop");
         }},
        {"dependents capped", [](auto& v) { v.people[0].devices[0].dependents = 4294967296ull; },
         [&](const auto& v) { EXPECT_EQ(base::json::to_string(*first_device(v).find("dependents")), "4294967295"); }},
        {"token 0", [](auto& v) { v.token = 0; },
         [](const auto& v) { EXPECT_EQ(v.find("token")->as_string(), "0"); }},
        {"largest token", [](auto& v) { v.token = std::numeric_limits<std::uint64_t>::max(); },
         [](const auto& v) { EXPECT_EQ(v.find("token")->as_string(), "18446744073709551615"); }},
        {"attempts newest first",
         [](auto& v) {
             // Given oldest first, with last times 2, 4 and 6. The page gets them reversed, so C
             // with "at" 6 leads.
             v.people[0].attempts = {{key('A'), "", "", 1, 2, 1}, {key('B'), "", "", 3, 4, 1}, {key('C'), "", "", 5, 6, 1}};
         },
         [](const auto& v) {
             auto& at = v.find("people")->as_array().at(0).find("attempts")->as_array();
             ASSERT_EQ(at.size(), 3u);
             EXPECT_EQ(at.at(0).find("key_short")->as_string(), "CCCCCCCC");
             EXPECT_EQ(at.at(2).find("key_short")->as_string(), "AAAAAAAA");
             EXPECT_EQ(base::json::to_string(*at.at(0).find("at")), "6");
         }},
        {"sources named",
         [](auto& v) {
             v.people[0].devices = {device('A', "browser", "first_use"), device('B', "browser", "endorse"),
                                    device('C', "browser", "grant"), device('D', "browser", "recover"),
                                    device('E', "browser", "party"), device('F', "browser", "import")};
         },
         [](const auto& v) {
             std::vector<std::string> got;
             for (auto& d : v.find("people")->as_array().at(0).find("devices")->as_array()) {
                 got.push_back(d.find("source")->as_string());
             }
             // In the order of the devices above: "first_use" becomes "migrated", "grant" becomes
             // "owner" and "recover" becomes "restored". "import" has no name of its own and falls
             // back to "pairing", which is logged.
             EXPECT_EQ(got, (std::vector<std::string>{"migrated", "endorsed", "owner", "restored", "party", "pairing"}));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto v = one_person();
        row.change(v);
        row.check(parsed(trusted_window_view(v, {})));
    }
    auto unnamed = logs->find("halvern_app_lib::trusted",
                              "trusted devices: a source this window build does not name; shown as a pairing");
    // The capture spans all rows, so exactly one line also shows that none of the other sources
    // took the fallback. The check has to stop the test, as the next line reads the first element.
    ASSERT_EQ(unnamed.size(), 1u);
    EXPECT_EQ(unnamed[0].field_text("source"), "import");
}

TEST(TrustedView, GetTrustedMarksTheKeysLiveNow) {
    commands::testing::States s;
    auto app = commands::testing::headless_app(s);
    // The watch plays the publisher: the feed below holds a receiver of it, and send replaces the
    // view without touching the app.
    base::rt::Watch<std::shared_ptr<const trusted::TrustedView>> published(
        std::make_shared<const trusted::TrustedView>(one_person()));
    auto feed = std::make_shared<TrustedViewFeed>(TrustedViewFeed{published.subscribe()});
    ASSERT_TRUE(app.handle().manage(feed));
    // Nothing runs on this executor by itself. The command's answer is there only after
    // run_until_idle, so ask() drives it before looking.
    base::rt::ManualRuntime sim;
    commands::Dispatcher d(sim.executor());
    register_trusted_view_command(d);
    auto ask = [&] {
        auto answers = std::make_shared<commands::testing::Answers>();
        auto call = commands::testing::make_call("get_trusted", "{}", answers);
        EXPECT_TRUE(d.dispatch_command(app.handle(), call));
        sim.run_until_idle();
        EXPECT_EQ(answers->got.size(), 1u);
        auto all = parsed(answers->got.at(0));
        return *all.find("ok");
    };
    auto in_session = [](const base::json::Value& v) {
        return v.find("people")->as_array().at(0).find("devices")->as_array().at(0).find("in_session")->as_bool();
    };
    EXPECT_FALSE(in_session(ask()));
    {
        std::lock_guard lock(s.control->live->mutex);
        s.control->live->generation = 3;
        // The key of the only device in one_person(). Nothing is published in between, so
        // in_session changes from the live keys alone.
        s.control->live->key_ids.insert(std::string(43, 'A'));
    }
    EXPECT_TRUE(in_session(ask()));
    // A newer publication is what the next call reads.
    auto next = one_person();
    next.token = 99;
    published.send(std::make_shared<const trusted::TrustedView>(next));
    EXPECT_EQ(ask().find("token")->as_string(), "99");
}

}  // namespace
}  // namespace halvern::app::home
