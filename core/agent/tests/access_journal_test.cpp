#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/eventually.hpp"
#include "core/agent/access_journal.hpp"
#include "core/agent/tests/agent_fixture.hpp"
#include "core/records/journal/journal.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::core::agent::testing {
namespace {

using journal::EntryKind;
using log::Level;

class AccessJournal : public AgentFixture {
protected:
    AccessJournal() {
        open_journal();
        agent->key_store = &store;
    }
    FakeKeyStore store;
};

TEST_F(AccessJournal, BindingEventsTakeNamesFromTheCallerTheJournalOrTheId) {
    journal_key_event(*agent, EntryKind::Granted, 42, std::string("Anna"), std::string("anna_k"));
    journal_key_event(*agent, EntryKind::Revoked, 42, std::nullopt, std::nullopt);
    journal_key_event(*agent, EntryKind::Invited, 77, std::nullopt, std::nullopt);
    auto written = journal_lines(3);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_NE(written[1].find("\"kind\":\"revoked\""), std::string::npos);
    EXPECT_NE(written[1].find("\"name\":\"Anna\""), std::string::npos);
    EXPECT_NE(written[1].find("\"username\":\"anna_k\""), std::string::npos);
    EXPECT_NE(written[2].find("\"name\":\"#77\""), std::string::npos);
    auto from = logs->find(Level::Debug, "connection journal: event");
    ASSERT_EQ(from.size(), 3u);
    EXPECT_EQ(from[1].field_text("name_from"), "the journal's last entry");
    EXPECT_EQ(from[2].field_text("name_from"), "the binding or the request");

    // Without a journal nothing is built.
    EXPECT_FALSE(journal_event(nullptr, EntryKind::Granted, 1, std::nullopt, std::nullopt).has_value());
}

TEST_F(AccessJournal, AnotherDevicesAttemptIsCutToItsLimits) {
    store.people[std::string(43, 'p')] = KeyPerson{5, "Petr", std::nullopt};
    journal_other_attempt(*agent, OtherAttempt{text::KeyId{std::string(70, 'k'), {}}, std::string(40, 'r'), 5});
    auto written = journal_lines(1);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_NE(written[0].find("\"kind\":\"other_device_attempt\""), std::string::npos);
    EXPECT_NE(written[0].find("\"name\":\"Petr\""), std::string::npos);
    EXPECT_NE(written[0].find("\"reason\":\"" + std::string(32, 'r') + "\""), std::string::npos);
    EXPECT_NE(written[0].find("\"attempt_key\":\"" + std::string(64, 'k') + "\""), std::string::npos);
}

TEST_F(AccessJournal, PartyChangesAreJournaledAndTold) {
    PartyDelegation d{"party-1", " Friday\u200b night\n", text::KeyId{std::string(43, 'L'), {}}, 9, "Lena", "lena"};
    party_change(*agent, d, PartyChange::Added, true, std::nullopt);
    party_change(*agent, d, PartyChange::LeaderChanged, false, std::nullopt);
    party_change(*agent, d, PartyChange::Left, false, PartyLeftBy::SignerRemoved);
    auto written = journal_lines(3);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_NE(written[0].find("\"kind\":\"party_added\""), std::string::npos);
    EXPECT_NE(written[0].find("\"party\":\"Friday night\""), std::string::npos);
    EXPECT_NE(written[1].find("\"name\":\"Lena\""), std::string::npos);
    EXPECT_NE(written[2].find("\"kind\":\"party_left\""), std::string::npos);
    EXPECT_EQ(logs->find(Level::Info, "party: a change of the PC's parties, journaled and told")[2].field_text("left_by"),
              "signer_removed");
    auto told = events();
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(debug_text(told[0]),
              "Party { party: \"Friday night\", event: Added { leader: PersonName { text: \"Lena (@lena)\", source: "
              "first_name+username }, strict: true } }");
    EXPECT_EQ(debug_text(told[2]), "Party { party: \"Friday night\", event: Left { by: Some(SignerRemoved) } }");
}

}  // namespace
}  // namespace halvern::core::agent::testing
