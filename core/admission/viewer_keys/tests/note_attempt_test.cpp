/*
 * Checks when note_attempt keeps a refused device in the store's notes, when it tells the view
 * hook and when it returns an item for the journal; the three do not always go together. Bound
 * opens a store from a ready-made list with one known key and collects the hook's calls in told,
 * and the tests compare told, the returned item and the notes.
 */
#include "core/admission/viewer_keys/store/attempts.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::viewer_keys {
namespace {

using testing::fresh_key;
using testing::listed;

struct Told {
    std::int64_t user;
    KeyId key;
    bool is_new;
    std::int64_t at;
};

struct Bound {
    ViewerKey known = fresh_key();
    ViewerKeyStore store = build_store("x", "y");
    std::vector<Told> told;
    // The lambda captures this, so a Bound must stay where it was built: a copy's hook would still
    // push into the first one's told.
    AttemptViewHook hook = [this](std::int64_t u, const KeyId& k, bool n, std::int64_t at) { told.push_back({u, k, n, at}); };
    Bound() {
        KeyList list;
        list.keys.push_back(listed(known, 1));
        ListProbe p;
        p.outcome = ListProbe::Healthy{std::move(list)};
        open_store(store, std::move(p));
    }
    Attempt attempt(std::int64_t user, std::int64_t at, const ViewerKey& key) const {
        Attempt a;
        a.telegram_user_id = user;
        a.key = key;
        a.kind = "browser";
        a.platform = "linux";
        a.role = Role::Guest;
        a.last_at = at;
        return a;
    }
    std::size_t attempts() const { return store.loaded()->notes.attempts.size(); }
};

const RefusalVerdict kVerdict{"unknown_key", std::string("a new device")};

TEST(NoteAttempt, WhatIsNotedAndWhatIsJournaled) {
    Bound s;
    ViewerKey device = fresh_key();
    log::ScopedCapture capture;
    EXPECT_FALSE(note_attempt(&s.store, false, s.attempt(2, 10, device), kVerdict, s.hook));
    EXPECT_TRUE(s.told.empty());
    EXPECT_EQ(capture->count("admission: a refused new device of a person not in the bindings: no attempt"), 1u);

    // 9'007'199'254'740'992 is 2^53, one past the range in which a double tells each integer from
    // its neighbours; 0 and -1 probe the low ends of the id and of the time.
    for (auto [user, at] : {std::pair<std::int64_t, std::int64_t>{0, 10}, {9'007'199'254'740'992, 10}, {2, -1}}) {
        EXPECT_FALSE(note_attempt(&s.store, true, s.attempt(user, at, device), kVerdict, s.hook));
    }
    EXPECT_EQ(capture->count("viewer keys: an attempt out of range ignored (the file could not hold it)"), 3u);
    EXPECT_FALSE(note_attempt(&s.store, true, s.attempt(2, 10, s.known), kVerdict, s.hook));
    EXPECT_EQ(s.attempts(), 0u);

    auto item = note_attempt(&s.store, true, s.attempt(2, 1'000, device), kVerdict, s.hook);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->refusal, "a new device");
    EXPECT_EQ(item->at, 1'000);
    EXPECT_TRUE(s.told.back().is_new);
    // A repeat is not journaled again; a try before the first by the clock keeps the first.
    EXPECT_FALSE(note_attempt(&s.store, true, s.attempt(2, 500, device), RefusalVerdict{"unknown_key", {}}, s.hook));
    const Attempt& a = s.store.loaded()->notes.attempts[0];
    // The later of 1'000 and 500 stays, while the count still goes from 1 to 2.
    EXPECT_EQ(a.last_at, 1'000);
    EXPECT_EQ(a.count, 2u);
    // Set to the top so that the next repeat shows the count stopping there; one more in unsigned
    // arithmetic would wrap it to 0.
    s.store.loaded()->notes.attempts[0].count = UINT32_MAX;
    (void)note_attempt(&s.store, true, s.attempt(2, 2'000, device), kVerdict, s.hook);
    EXPECT_EQ(s.store.loaded()->notes.attempts[0].count, UINT32_MAX);
    EXPECT_FALSE(s.told.back().is_new);
}

TEST(NoteAttempt, AnAttemptOlderThanThePersonsOthersIsNotKeptButJournaled) {
    Bound s;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(note_attempt(&s.store, true, s.attempt(2, 100 + i, fresh_key()), kVerdict, s.hook));
    // The person already has four attempts, at 100 to 103, and 50 is older than all of them, so
    // the notes stay at four. The item is still returned, with the code as its refusal because
    // this verdict carries no text.
    auto item = note_attempt(&s.store, true, s.attempt(2, 50, fresh_key()), RefusalVerdict{"unknown_key", {}}, s.hook);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->refusal, "unknown_key");
    EXPECT_FALSE(s.told.back().is_new);
    EXPECT_EQ(s.attempts(), 4u);

    // Without a store the view is told, nothing is noted or journaled; a damaged list notes nothing.
    s.told.clear();
    EXPECT_FALSE(note_attempt(nullptr, true, s.attempt(2, 10, fresh_key()), kVerdict, s.hook));
    EXPECT_EQ(s.told.size(), 1u);
    s.store.list = Damage{};
    EXPECT_FALSE(note_attempt(&s.store, true, s.attempt(2, 10, fresh_key()), kVerdict, s.hook));
}

}  // namespace
}  // namespace halvern::core::viewer_keys
