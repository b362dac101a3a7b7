#include <gtest/gtest.h>

#include "core/orchestrator/agent/key_sweep.hpp"
#include "core/orchestrator/agent/tests/agent_fixture.hpp"

namespace halvern::core::agent::testing {
namespace {

using log::Level;
using Lookup = DeviceKeyStore::KeyLookup;

class KeySweep : public AgentFixture {
protected:
    KeySweep() {
        agent->key_store = &store;
        key_connection_ready(*agent, true, true, true);
    }
    static text::KeyId kid(char c) { return text::KeyId{std::string(43, c), {}}; }
    void admit(const std::string& session, std::optional<char> key, bool decided, std::string proof,
               bool counts = true) {
        admission.entries.push_back(AdmissionEntry{session, key ? std::optional(kid(*key)) : std::nullopt, decided,
                                                   std::move(proof), std::nullopt, counts});
        admission.sessions.insert(session);
    }
    std::vector<std::string> ends() {
        std::vector<std::string> out;
        for (const auto& m : sent()) {
            if (!m.is<AgentToServer::SessionEnd>()) continue;
            const auto& e = m.as<AgentToServer::SessionEnd>();
            std::string line = e.session_id + " " + e.reason.value_or("-");
            if (e.detail && e.detail->ended_detail) line += "/" + *e.detail->ended_detail;
            out.push_back(line);
        }
        return out;
    }
    FakeKeyStore store;
};

TEST_F(KeySweep, ObserveToStrictWithFourSessions) {
    store.strict_switch = false;
    sweep_device_keys(*agent, outbox());  // the first sweep only records the mode
    (void)sent();
    add_live("signed");
    add_live("unconfirmed");
    add_live("unsigned");
    add_pending("waiting");
    admit("signed", 'a', true, "signed");
    admit("unconfirmed", 'b', true, "key_unconfirmed");
    admit("unsigned", std::nullopt, true, "unsigned");
    admit("waiting", std::nullopt, false, "unsigned");
    store.lookups = {{std::string(43, 'a'), Lookup::Active}, {std::string(43, 'b'), Lookup::Active}};
    store.strict_switch = true;
    logs->clear();
    sweep_device_keys(*agent, outbox());
    EXPECT_EQ(ends(), (std::vector<std::string>{"unconfirmed key_unconfirmed", "unsigned key_required/no_proof",
                                                "waiting key_required/no_proof"}));
    EXPECT_TRUE(agent->live_sessions.map.contains("signed"));
    auto line = logs->find("halvern_core::admission",
                           "admission: the PC's switch changed; Pending requests end key_required");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("ended"), "2");
    EXPECT_EQ(line[0].field_text("pending_ended"), "1");
    EXPECT_EQ(admission.counted.back(), 1u);
    EXPECT_EQ(admission.sessions, std::set<std::string>{"signed"});

    // Back to observe: nothing ends, the change is logged and the window recounted.
    store.strict_switch = false;
    logs->clear();
    sweep_device_keys(*agent, outbox());
    EXPECT_TRUE(ends().empty());
    EXPECT_EQ(logs->count("device keys: the admission's mode changed"), 1u);
    EXPECT_EQ(admission.counted.size(), 2u);
}

TEST_F(KeySweep, TheFirstSweepEndsNothingEvenInStrictMode) {
    add_pending("waiting");
    admit("waiting", std::nullopt, false, "unsigned");
    sweep_device_keys(*agent, outbox());
    EXPECT_TRUE(ends().empty());
    auto line = logs->find(Level::Info, "device keys: the admission's mode changed");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("told"), "false");
}

TEST_F(KeySweep, KeysThatLeftTheListEndTheirSessions) {
    add_live("live-removed");
    agent->waiting_sessions.insert("waiting-removed");
    add_pending("waiting-removed");
    agent->waiting_sessions.insert("waiting-pending");
    add_pending("waiting-pending");
    admit("live-removed", 'r', true, "signed");
    admit("waiting-removed", 'r', true, "signed");
    admit("waiting-pending", 'p', true, "signed");
    store.lookups = {{std::string(43, 'r'), Lookup::Removed}, {std::string(43, 'p'), Lookup::RemovalPending}};
    end_lost_key_sessions(*agent, outbox(), "a trusted-list change");
    // A removed key ends its live session; it ends a waiting one only while
    // its removal is pending.
    EXPECT_EQ(ends(), (std::vector<std::string>{"live-removed key_revoked", "waiting-pending key_revoked",
                                                "waiting-removed key_revoked"}));

    // With the list damaged every key fails, with the damaged reason.
    add_live("s");
    admit("s", 'x', true, "signed");
    store.is_damaged = true;
    end_lost_key_sessions(*agent, outbox(), "sweep");
    EXPECT_EQ(ends(), std::vector<std::string>{"s key_list_damaged/read_failed"});
}

TEST_F(KeySweep, UnboundPeopleLoseTheirSessionsAndRequests) {
    auto& a = add_live("s1", 5);
    (void)a;
    add_live("s2", 5);
    add_live("other", 6);
    add_pending("r1", 5);
    admission.rule_takes = {5};
    apply_binding_rule(*agent, "binding_removed", outbox());
    EXPECT_EQ(ends(), (std::vector<std::string>{"s1 unbound", "s2 unbound"}));
    EXPECT_FALSE(agent->pending_requests.contains("r1"));
    EXPECT_TRUE(agent->live_sessions.map.contains("other"));
    auto line = logs->find(Level::Debug,
                           "device keys: the rule took people the current binding list does not name: their sessions "
                           "and waiting requests end");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("sessions_ended"), "2");
    EXPECT_EQ(line[0].field_text("requests_dropped"), "1");
    // The dropped request left the admission's books as well.
    EXPECT_EQ(admission.sessions, std::set<std::string>{"other"});
}

}  // namespace
}  // namespace halvern::core::agent::testing
