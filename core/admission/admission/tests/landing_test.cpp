#include "core/admission/admission/landing.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::admission {
namespace landing_tests {

using Code = vk::StoreRefusal::Code;

struct World {
    Admission a;
    vk::ViewerKeyStore store = vk::build_store("x", "y");
    vk::ViewerKey owner = vk::testing::fresh_key();     // person 7, owner, confirmed
    vk::ViewerKey guest = vk::testing::fresh_key();     // person 8, guest, unconfirmed
    vk::ViewerKey removed = vk::testing::fresh_key();   // a tombstone of person 9
    vk::ViewerKey stranger = vk::testing::fresh_key();  // not listed

    explicit World(bool strict) {
        vk::KeyList list;
        list.trusted_devices_mode = strict;
        list.keys.push_back(vk::testing::listed(owner, 7));
        list.keys.back().person.first_name = "Olga";
        auto g = vk::testing::listed(guest, 8);
        g.role = vk::Role::Guest;
        g.unconfirmed = true;
        list.keys.push_back(g);
        vk::RemovedKey t;
        t.key = removed;
        t.telegram_user_id = 9;
        t.origin = vk::origin::Pc{};
        list.tombstones.push_back(t);
        vk::ListProbe p;
        p.outcome = vk::ListProbe::Healthy{std::move(list)};
        vk::open_store(store, std::move(p));
        SessionRequest r;
        r.session = "s1";
        r.telegram_user_id = 42;
        r.first_name = "Server";
        (void)session_requested(a, r, 0);
        a.requested.at("s1").waits_for = 1;
    }
};

std::optional<LandedKey> landed(const vk::ViewerKey& key, std::int64_t user, vk::Role role, bool unconfirmed) {
    return LandedKey{key.key_id, user, role, unconfirmed};
}

TEST(KeyWriteLanding, DecidesOnTheModeInForceThen) {
    struct Row {
        const char* what;
        bool strict_now;
        AdmissionMode decided_in;
        bool bound;
        std::function<KeyWriteLanding(World&)> landing;
        bool go_on;
        Verdict verdict;
        bool keyed = false;
        bool counts = true;
    };
    const Row rows[] = {
        {"strict, a confirmed owner key", true, AdmissionMode::Strict, false,
         [](World& w) { return KeyWriteLanding{"s1", {}, {}, w.owner.key_id, "endorse", landed(w.owner, 7, vk::Role::Owner, false), {}}; },
         true, verdict("signed"), true, false},
        {"strict, a guest's confirmed key keeps counting", true, AdmissionMode::Strict, false,
         [](World& w) { return KeyWriteLanding{"s1", {}, {}, w.stranger.key_id, "grant", landed(w.stranger, 42, vk::Role::Guest, false), {}}; },
         true, verdict("signed"), true, true},
        {"strict, unconfirmed", true, AdmissionMode::Strict, true,
         [](World& w) { return KeyWriteLanding{"s1", {}, {}, w.stranger.key_id, "grant", landed(w.stranger, 42, vk::Role::Guest, true), {}}; },
         false, verdict("key_unconfirmed")},
        {"queued strict, observe now: unconfirmed and bound goes on", false, AdmissionMode::Strict, true,
         [](World& w) { return KeyWriteLanding{"s1", {}, {}, w.stranger.key_id, "grant", landed(w.stranger, 42, vk::Role::Guest, true), {}}; },
         true, verdict("key_unconfirmed"), true, true},
        {"observe, a landed key but not bound", false, AdmissionMode::Observe, false,
         [](World& w) { return KeyWriteLanding{"s1", {}, {}, w.stranger.key_id, "grant", landed(w.stranger, 42, vk::Role::Guest, false), {}}; },
         false, verdict("unbound")},
        {"observe, the list damaged at the write, bound", false, AdmissionMode::Observe, true,
         [](World& w) { return KeyWriteLanding{"s1", {}, {}, w.stranger.key_id, "grant", {}, vk::StoreRefusal::of(Code::Damaged)}; },
         false, verdict("key_list_damaged", "write_failed")},
        {"observe, the list full, bound: on without a key", false, AdmissionMode::Observe, true,
         [](World& w) { return KeyWriteLanding{"s1", {}, {}, w.stranger.key_id, "grant", {}, vk::StoreRefusal::with(Code::Full, "active")}; },
         true, verdict("admit_refused", "limit"), false, true},
        {"strict, the list full", true, AdmissionMode::Strict, true,
         [](World& w) { return KeyWriteLanding{"s1", {}, {}, w.stranger.key_id, "grant", {}, vk::StoreRefusal::with(Code::Full, "active")}; },
         false, verdict("admit_refused", "limit")},
        {"a spent grant on a key removed now", true, AdmissionMode::Strict, true,
         [](World& w) { return KeyWriteLanding{"s1", {}, {}, w.removed.key_id, "grant", {}, vk::StoreRefusal::with(Code::Spent, "x")}; },
         false, verdict("key_revoked")},
        {"a spent grant on an unknown key", true, AdmissionMode::Strict, true,
         [](World& w) { return KeyWriteLanding{"s1", {}, {}, w.stranger.key_id, "grant", {}, vk::StoreRefusal::with(Code::Spent, "x")}; },
         false, verdict("admit_refused", "grant_spent")},
        {"active meanwhile: the listed record decides", true, AdmissionMode::Strict, false,
         [](World& w) { return KeyWriteLanding{"s1", {}, {}, w.owner.key_id, "first_use", {}, vk::StoreRefusal::with(Code::AlreadyActive, w.owner.key_id.text)}; },
         true, verdict("signed"), true, false},
        {"neither a key nor a refusal", false, AdmissionMode::Observe, true,
         [](World& w) { return KeyWriteLanding{"s1", {}, {}, w.stranger.key_id, "grant", {}, {}}; },
         false, verdict("key_list_damaged", "write_failed")},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        World w(r.strict_now);
        KeyWriteLanding in = r.landing(w);
        in.decided_in = r.decided_in;
        in.binding_admits = r.bound;
        log::ScopedCapture capture;
        const LandingResult out = on_key_write_landed(w.a, w.store, in);
        EXPECT_EQ(out.go_on, r.go_on);
        EXPECT_EQ(out.verdict, r.verdict);
        EXPECT_EQ(out.keyed, r.keyed);
        EXPECT_EQ(out.mode, r.strict_now ? AdmissionMode::Strict : AdmissionMode::Observe);
        EXPECT_EQ(capture->count("admission: the mode changed while the key's change was queued; decided on the mode now"),
                  out.mode != r.decided_in ? 1u : 0u);
        EXPECT_EQ(w.a.requested.contains("s1"), r.go_on);
        if (!r.go_on) continue;
        const RequestedSession& s = w.a.requested.at("s1");
        EXPECT_TRUE(s.admitted);
        EXPECT_EQ(s.verdict, r.verdict);
        EXPECT_EQ(s.counts, r.counts);
        EXPECT_EQ(s.proved.has_value(), r.keyed);
        if (!r.keyed) {
            EXPECT_EQ(s.decided, s.requested);
        }
    }
}

TEST(KeyWriteLanding, AKeyedSessionTakesTheRecordsPerson) {
    World w(true);
    const LandingResult out = on_key_write_landed(
        w.a, w.store, KeyWriteLanding{"s1", AdmissionMode::Strict, false, w.owner.key_id, "endorse",
                                      landed(w.owner, 7, vk::Role::Owner, false), {}});
    ASSERT_TRUE(out.person);
    EXPECT_EQ(out.person->telegram_user_id, 7);
    EXPECT_EQ(out.person->first_name, "Olga");
    EXPECT_EQ(out.person->role, vk::Role::Owner);
    EXPECT_TRUE(out.person->keyed);
    EXPECT_EQ(out.key_id, w.owner.key_id);
    EXPECT_EQ(out.ground, "endorse");
}

}  // namespace landing_tests
}  // namespace halvern::core::admission
