#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/eventually.hpp"
#include "core/orchestrator/agent/access_journal.hpp"
#include "core/orchestrator/agent/tests/agent_fixture.hpp"
#include "core/state/records/journal/journal.hpp"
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

TEST_F(AccessJournal, LandedKeysAreJournaledAndToastedByTheirGround) {
    using E = AdmissionKeyEvent;
    auto key = [](char c) { return text::KeyId{std::string(43, c), {}}; };
    store.records[key('g').text] = KeyRecord{11, "Gala", std::nullopt, "phone", "android", "grant", std::nullopt};
    store.records[key('n').text] = KeyRecord{12, "Nik", std::nullopt, "pc", "windows", "grant", std::nullopt};
    store.records[key('e').text] = KeyRecord{13, "Ema", std::nullopt, "tablet", "ios", "endorse", std::nullopt};
    store.records[key('p').text] = KeyRecord{14, "Pia", std::nullopt, "phone", "ios", "party", "party-1"};
    store.records[key('q').text] = KeyRecord{15, "Quin", std::nullopt, "phone", "ios", "party", "party-1"};
    store.party_texts = {{"party-1", "Friday"}};
    journal_admission_event(*agent, E{E::KeyAdded{key('g'), "grant", std::nullopt, true}});    // a guest's second device
    journal_admission_event(*agent, E{E::KeyAdded{key('n'), "grant", std::nullopt, false}});   // a brand-new guest
    journal_admission_event(*agent, E{E::KeyAdded{key('e'), "endorse", key('x'), false}});     // its endorser is gone
    journal_admission_event(*agent, E{E::KeyAdded{key('p'), "party", std::nullopt, false}});   // a member's new device
    journal_admission_event(*agent, E{E::KeyAdded{key('q'), "party", std::nullopt, true}});    // a member's other device
    journal_admission_event(*agent, E{E::KeyAdded{key('z'), "grant", std::nullopt, false}});   // not active
    journal_admission_event(*agent, E{E::RecoverAttempt{}});

    auto written = journal_lines(5);
    ASSERT_EQ(written.size(), 5u);
    EXPECT_NE(written[0].find("\"guest_new_device\":true"), std::string::npos);
    EXPECT_NE(written[0].find("\"kind\":\"device_added\""), std::string::npos);
    EXPECT_EQ(written[2].find("by_device"), std::string::npos);
    EXPECT_NE(written[3].find("\"kind\":\"party_guest\""), std::string::npos);
    EXPECT_NE(written[3].find("\"party\":\"Friday\""), std::string::npos);
    EXPECT_NE(written[4].find("\"kind\":\"device_added\""), std::string::npos);

    auto told = events();
    ASSERT_EQ(told.size(), 3u);
    EXPECT_TRUE(debug_text(told[0]).ends_with("how: OwnerAllowed }"));
    EXPECT_TRUE(debug_text(told[1]).ends_with("how: Endorsed { by: None } }"));
    EXPECT_EQ(debug_text(told[2]),
              "Party { party: \"Friday\", event: Guest { telegram_user_id: 14, name: PersonName { text: \"Pia\", "
              "source: first_name } } }");
    auto entry = logs->find(Level::Debug, "device keys: journal entry after the write");
    ASSERT_EQ(entry.size(), 3u);
    EXPECT_EQ(entry[2].field_text("vouched"), "true");
    EXPECT_EQ(entry[2].field_text("vouching_device_known"), "false");
    EXPECT_EQ(logs->count("device keys: the key of a journal event is not active in the list; not written, no toast"),
              1u);
    EXPECT_EQ(logs->count("device keys: an event with no journal kind"), 1u);
}

}  // namespace
}  // namespace halvern::core::agent::testing
