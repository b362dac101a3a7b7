/*
 * Drives journal_refusal directly and checks which device key refusals become journal records and
 * which are only logged. A refusal is written when its kind is known, strict mode holds, its
 * request is still pending and a person can be named, and then only within two hourly limits: one
 * per person, kind and reason, and thirty in total. The fixture supplies the pending request and
 * the bound person these checks look up, and the simulated clock moves the hour. Each skipped
 * refusal is recognised by its own log line.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/eventually.hpp"
#include "core/orchestrator/agent/refusal_journal.hpp"
#include "core/orchestrator/agent/tests/agent_fixture.hpp"
#include "core/state/records/journal/journal.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::core::agent::testing {
namespace {

using log::Level;
using namespace std::chrono_literals;

class RefusalJournal : public AgentFixture {
protected:
    RefusalJournal() {
        open_journal();
        // The agent gets only a pointer to the fake store, so a test can change the store, or set
        // the pointer to null, between refusals.
        agent->key_store = &store;
    }
    // Writes to the status directly, with no message handled, so nothing else, such as a record of
    // the binding, gets into the journal that the tests count.
    void bind(std::int64_t user, std::string first) {
        std::lock_guard lock(agent->status->mutex);
        agent->status->status.bound.push_back(BoundPerson{user, Role::Guest, std::move(first), std::nullopt});
    }
    // Adds the request only if the session has none yet: without a pending request the refusal
    // would be skipped before the limits under test are reached.
    void refuse(const std::string& session, std::int64_t user, Verdict verdict) {
        if (!agent->pending_requests.contains(session)) add_pending(session, user);
        journal_refusal(*agent, session, verdict, std::nullopt);
    }

    FakeKeyStore store;
};

TEST_F(RefusalJournal, OncePerPersonKindAndReasonEachHour) {
    bind(7, "Vera");
    // Five equal refusals at 0, 10, 20, 30 and 40 seconds. The first is written and the other four
    // are only logged, although each comes from a new session.
    for (int i = 0; i < 5; ++i) {
        refuse("s" + std::to_string(i), 7, Verdict{"key_unknown", std::nullopt});
        sim.advance(10s);
    }
    EXPECT_EQ(logs->count("device keys: this person's refusal of this kind and reason is in the journal this hour; "
                          "not again"),
              4u);
    // Same person and same hour, but another kind, and then another reason within that kind. Each
    // counts separately, so both are written.
    refuse("p1", 7, Verdict{"admit_refused", "party_leader"});
    refuse("p2", 7, Verdict{"admit_refused", "grant_stale"});
    // The loop left the clock at 50 s, so this brings it to exactly 3600 s after the first
    // refusal. The hour is already over at that point, and the refusal becomes the fourth record.
    sim.advance(3600s - 50s);  // an hour after the first
    refuse("later", 7, Verdict{"key_unknown", std::nullopt});
    auto written = journal_lines(4);
    ASSERT_EQ(written.size(), 4u);
    EXPECT_NE(written[0].find("\"kind\":\"declined_unknown\""), std::string::npos);
    EXPECT_NE(written[0].find("\"name\":\"Vera\""), std::string::npos);
    EXPECT_NE(written[1].find("\"reason\":\"party_leader\""), std::string::npos);
    EXPECT_NE(written[2].find("\"reason\":\"grant_stale\""), std::string::npos);
}

TEST_F(RefusalJournal, ThirtyAnHourThenLoggedOnly) {
    // Each refusal comes from a different bound person, so the limit per person never applies and
    // only the total counts: 1 to 30 are written, 31 is not.
    for (int user = 1; user <= 31; ++user) {
        bind(user, "P" + std::to_string(user));
        refuse("s" + std::to_string(user), user, Verdict{"key_revoked", std::nullopt});
    }
    auto capped = logs->find(Level::Debug, "device keys: the journal had its hour's refusals; this one is logged only");
    ASSERT_EQ(capped.size(), 1u);
    EXPECT_EQ(capped[0].field_text("this_hour"), "30");
    EXPECT_EQ(journal_lines(30).size(), 30u);
}

TEST_F(RefusalJournal, WhatIsNotJournaledSaysWhy) {
    bind(7, "Vera");
    struct Row {
        std::string name;
        std::function<void()> setup;
        std::string session;
        Verdict verdict;
        std::string_view line;
    };
    // The rows share one agent and run in order. Strict mode, switched off by the second row,
    // stays off until the third switches it back on, so reordering them changes what they test.
    const Row rows[] = {
        {"no journal kind", [] {}, "a", Verdict{"key_required", "other"},
         "device keys: a refusal with no journal kind; not journaled"},
        {"observe mode", [&] { store.strict_switch = false; }, "b", Verdict{"key_unknown", std::nullopt},
         "device keys: a refusal outside strict mode: not journaled"},
        {"request gone", [&] { store.strict_switch = true; }, "gone", Verdict{"key_unknown", std::nullopt},
         "device keys: a strict-mode refusal of a request no longer pending; not journaled"},
        {"not bound", [&] { add_pending("c", 99); }, "c", Verdict{"key_unknown", std::nullopt},
         "device keys: a strict-mode refusal of someone not bound now; not journaled (the server can name anyone)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        r.setup();
        // The session named gone is left without a request on purpose. The others get one for the
        // bound person 7, unless the setup has already added one, as it does for 99.
        if (r.session != "gone" && !agent->pending_requests.contains(r.session)) add_pending(r.session, 7);
        logs->clear();
        journal_refusal(*agent, r.session, r.verdict, std::nullopt);
        EXPECT_EQ(logs->count(r.line), 1u);
    }
    EXPECT_TRUE(journal_lines(0).empty());
}

TEST_F(RefusalJournal, ARevokedKeysRecordNamesThePersonAndNoListCountsAsStrict) {
    // Person 7 isn't bound here. The refusal gets as far as the check for a bound person, past the
    // one for strict mode, which shows that a missing store counts as strict.
    agent->key_store = nullptr;  // no list loaded: strict
    refuse("s1", 7, Verdict{"key_unknown", std::nullopt});
    EXPECT_EQ(logs->count("device keys: a strict-mode refusal of someone not bound now; not journaled (the server can "
                          "name anyone)"),
              1u);
    agent->key_store = &store;
    text::KeyId key{std::string(43, 'k'), {}};
    // The store ties the key to person 55, while the request below comes from 7. Neither is bound,
    // yet the record is written, under the name the key's record gives.
    store.people[key.text] = KeyPerson{55, "Kira", "kira"};
    add_pending("s2", 7);
    journal_refusal(*agent, "s2", Verdict{"key_revoked", std::nullopt}, key);
    auto line = logs->find(Level::Debug, "device keys: a strict-mode refusal into the journal");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("person_from"), "the key record");
    EXPECT_EQ(line[0].field_text("telegram_user_id"), "55");
    auto written = journal_lines(1);
    ASSERT_EQ(written.size(), 1u);
    // A revoked key has a journal kind of its own, apart from the declined_unknown of an unknown
    // key.
    EXPECT_NE(written[0].find("\"kind\":\"declined_untrusted\""), std::string::npos);
    EXPECT_NE(written[0].find("\"name\":\"Kira\""), std::string::npos);
}

}  // namespace
}  // namespace halvern::core::agent::testing
