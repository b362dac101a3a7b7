// The party delegations compared for the journal after each round of
// landed key changes.

#include <gtest/gtest.h>

#include "core/orchestrator/agent/dispatch.hpp"
#include "core/orchestrator/agent/session_events.hpp"
#include "core/orchestrator/agent/tests/agent_fixture.hpp"

namespace halvern::core::agent::testing {
namespace {

namespace sig = transport::signaling;

class LandingParties : public AgentFixture {
protected:
    void settle() { settle_landed_key_changes(*agent, outbox()); }
    std::size_t changes(std::string_view kind) {
        std::size_t n = 0;
        for (const auto& line : logs->find(log::Level::Info, "party: a change of the PC's parties, journaled and told")) {
            n += line.field_text("kind") == kind ? 1 : 0;
        }
        return n;
    }
    FakeKeyStore store;
};

TEST_F(LandingParties, TheFirstComparisonSetsTheBaseAndLaterOnesJournalEachChange) {
    agent->key_store = &store;
    store.parties = {sig::PartyEntry{"p-a", "leader-1"}, sig::PartyEntry{"p-b", "leader-2"}};
    settle();
    EXPECT_EQ(logs->count("party: the delegations' base for the journal"), 1u);
    EXPECT_EQ(logs->count("party: a change of the PC's parties, journaled and told"), 0u);

    settle();  // unchanged: nothing
    EXPECT_EQ(logs->count("party: a change of the PC's parties, journaled and told"), 0u);

    // p-a's leader changed, p-b left, p-c joined.
    store.parties = {sig::PartyEntry{"p-a", "leader-9"}, sig::PartyEntry{"p-c", "leader-3"}};
    settle();
    EXPECT_EQ(changes("party_added"), 1u);
    EXPECT_EQ(changes("party_leader"), 1u);
    EXPECT_EQ(changes("party_left"), 1u);
}

TEST_F(LandingParties, NoReadableListComparesNothing) {
    agent->key_store = &store;
    store.is_damaged = true;
    store.parties = {sig::PartyEntry{"p-a", "leader-1"}};
    settle();
    EXPECT_EQ(logs->count("party: the delegations' base for the journal"), 0u);
    EXPECT_FALSE(agent->pair_answers.delegations_base.has_value());
}

TEST_F(LandingParties, APartyLeftIsJournaledWithWhoAskedForTheLeave) {
    agent->key_store = &store;
    store.parties = {sig::PartyEntry{"p-a", "leader-1"}, sig::PartyEntry{"p-b", "leader-2"}};
    settle();
    // The backend asks this PC out of p-a; the list's write lands later.
    on_party_leave(*agent, outbox(), sig::ServerToAgent::PartyLeave{"p-a"});
    settle();  // p-a still listed: the note waits
    EXPECT_EQ(changes("party_left"), 0u);
    store.parties = {sig::PartyEntry{"p-b", "leader-2"}};
    settle();
    auto lines = logs->find(log::Level::Info, "party: a change of the PC's parties, journaled and told");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field_text("left_by"), "server");
    EXPECT_TRUE(agent->pair_answers.party_left_by.empty());
    // A party gone with no one noted is "unknown".
    store.parties = {};
    settle();
    lines = logs->find(log::Level::Info, "party: a change of the PC's parties, journaled and told");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].field_text("left_by"), "unknown");
}

}  // namespace
}  // namespace halvern::core::agent::testing
