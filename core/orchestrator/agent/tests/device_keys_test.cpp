/*
 * Calls the functions that send a device's key mode, grant token, party state and nonces directly,
 * without a network, and checks the messages in the outbox, the log lines and what `agent->keys`
 * remembers. `key_connection_ready` and `key_connection_ended` play the start and end of a
 * connection, and so decide what counts as already sent. The fake store supplies the values and
 * can be made damaged or failing. `sent()` empties the outbox, so each call shows just what was
 * sent since the one before.
 */
#include <gtest/gtest.h>

#include "core/orchestrator/agent/device_keys.hpp"
#include "core/orchestrator/agent/tests/agent_fixture.hpp"

namespace halvern::core::agent::testing {
namespace {

using log::Level;
using namespace std::chrono_literals;

class DeviceKeys : public AgentFixture {
protected:
    DeviceKeys() {
        agent->key_store = &store;
        // Every test starts on a ready connection whose backend takes everything. The first flag
        // is the nonce pool, which one test below switches off.
        key_connection_ready(*agent, true, true, true);
    }
    FakeKeyStore store;
};

TEST(ModeInForce, FromTheListTheModeFileOrStrict) {
    FakeKeyStore store;
    EXPECT_EQ(mode_in_force(nullptr), AdmissionMode::Strict);
    store.is_loaded = false;
    store.strict_switch = false;
    // The switch already says observe, but a list that is not loaded is not believed, so the
    // result stays strict.
    EXPECT_EQ(mode_in_force(&store), AdmissionMode::Strict);
    store.is_loaded = true;
    EXPECT_EQ(mode_in_force(&store), AdmissionMode::Observe);
    // Once the list is damaged, the mode file decides. The switch is set to strict here so that
    // the two disagree and the result shows which one won.
    store.is_damaged = true;
    store.file_mode = AdmissionMode::Observe;
    store.strict_switch = true;
    EXPECT_EQ(mode_in_force(&store), AdmissionMode::Observe);
}

TEST_F(DeviceKeys, AForcedModeGoesAtEachHandshakeAndAnUnchangedOneIsNotSentAgain) {
    send_key_mode(*agent, outbox(), true, "connected");
    send_key_mode(*agent, outbox(), false, "mode_seen");
    key_connection_ended(*agent);
    key_connection_ready(*agent, true, true, true);
    // The mode has not changed, but the connection is new and the call is forced, so it goes out
    // again. Of the four calls, only the unforced repeat is held back, which leaves three
    // messages.
    send_key_mode(*agent, outbox(), true, "connected");
    store.strict_switch = false;
    send_key_mode(*agent, outbox(), false, "mode_seen");
    auto sent_modes = sent();
    ASSERT_EQ(sent_modes.size(), 3u);
    EXPECT_EQ(sent_modes[2].as<AgentToServer::KeyMode>().mode, AdmissionMode::Observe);
    EXPECT_EQ(logs->count("device keys: key_mode unchanged on this connection; not sent"), 1u);
    auto lines = logs->find(Level::Debug, "device keys: key_mode sent");
    EXPECT_EQ(lines[0].field_text("was"), "none");
    EXPECT_EQ(lines[2].field_text("was"), "strict");

    // A backend without a nonce pool gets neither key_mode nor nonces.
    key_connection_ready(*agent, false, true, true);
    send_key_mode(*agent, outbox(), true, "connected");
    send_nonce_batch(*agent, outbox(), "connected");
    EXPECT_TRUE(sent().empty());
}

TEST_F(DeviceKeys, TheGrantTokenGoesWhenItChangesAndNeverInALogLine) {
    const std::array<std::uint8_t, 16> a{1}, b{2};
    send_grant_token(*agent, outbox(), "connected");
    send_grant_token(*agent, outbox(), "a trusted-list change");
    // Two calls without a token gave one empty message. From here the token goes a, a, b, a, and
    // the repeat is skipped, so the six calls send four messages. The last a goes out again
    // because only the latest token is compared.
    store.token = a;
    send_grant_token(*agent, outbox(), "a trusted-list change");
    send_grant_token(*agent, outbox(), "a trusted-list change");
    store.token = b;
    send_grant_token(*agent, outbox(), "a trusted-list change");
    store.token = a;
    send_grant_token(*agent, outbox(), "a trusted-list change");
    std::vector<std::string> tokens;
    for (const auto& m : sent()) tokens.push_back(m.as<AgentToServer::GrantToken>().token);
    ASSERT_EQ(tokens.size(), 4u);
    EXPECT_EQ(tokens[0], "");
    // 16 bytes are 128 bits, which take 22 base64 characters when no padding is added.
    EXPECT_EQ(tokens[1].size(), 22u);
    EXPECT_NE(tokens[1], tokens[2]);
    EXPECT_EQ(tokens[1], tokens[3]);
    auto lines = logs->find(Level::Info, "device keys: grant_token sent (the file's; its value is never logged)");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].field_text("none_yet"), "true");
    EXPECT_EQ(lines[0].field_text("first"), "true");
    for (const auto& r : logs->records()) {
        for (const auto& f : r.fields) EXPECT_EQ(log::field_text(f.value).find(tokens[1]), std::string::npos);
    }
    // A damaged list sends no token.
    key_connection_ready(*agent, true, true, true);
    store.is_damaged = true;
    send_grant_token(*agent, outbox(), "connected");
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(logs->count("device keys: no grant_token sent: no list here, or it is damaged"), 1u);
}

TEST_F(DeviceKeys, PartyStateGoesOncePerConnectionWhileUnchanged) {
    send_party_state(*agent, outbox(), "connected");
    send_party_state(*agent, outbox(), "a trusted-list change");
    store.parties = {{"party-1", "leader-kid"}};
    send_party_state(*agent, outbox(), "a trusted-list change");
    auto messages = sent();
    ASSERT_EQ(messages.size(), 2u);
    // An empty list is still sent once: having no parties differs from not having reported yet.
    EXPECT_TRUE(messages[0].as<AgentToServer::PartyState>().parties.empty());
    EXPECT_EQ(messages[1].as<AgentToServer::PartyState>().parties.size(), 1u);

    // What the relay did not take is not remembered.
    key_connection_ready(*agent, true, true, true);
    agent->relay.reset();
    send_party_state(*agent, outbox(), "connected");
    // Had the failed send been remembered, the next call would take the state as known to the
    // backend and skip it.
    EXPECT_FALSE(agent->keys.last_party_state.has_value());
}

TEST_F(DeviceKeys, RefillsWithinTwoSecondsFoldIntoOneBatchAtTheWindowsEnd) {
    send_nonce_batch(*agent, outbox(), "connected");
    // The refills come 500 ms after the batch, so 1500 ms of the window are left. The first is put
    // off to its end and the second joins it.
    sim.advance(500ms);
    refill_nonces(*agent, outbox());
    refill_nonces(*agent, outbox());
    EXPECT_EQ(logs->count("device keys: a refill asked within 2 s of the last batch; put off to the end of the window"),
              1u);
    EXPECT_EQ(logs->find(Level::Debug,
                         "device keys: a refill asked within 2 s of the last batch; put off to the end of the window")[0]
                  .field_text("in_ms"),
              "1500");
    EXPECT_EQ(logs->count("device keys: a refill already put off for this window"), 1u);
    ASSERT_TRUE(agent->keys.refill_due_at.has_value());
    EXPECT_EQ(*agent->keys.refill_due_at, agent->last_batch_at.value() + 2s);
    // A rotation in between clears the put-off refill and moves the window.
    send_nonce_batch(*agent, outbox(), "rotate");
    // The rotation ignores the window and sends at 500 ms, which makes the waiting refill needless
    // and moves the window's end from 2000 to 2500 ms.
    EXPECT_FALSE(agent->keys.refill_due_at.has_value());
    // Reaches 2500 ms, exactly the end of the moved window. That no longer counts as inside it, so
    // the refill goes at once as the third batch.
    sim.advance(2s);
    refill_nonces(*agent, outbox());
    EXPECT_EQ(store.batches, 3u);
    EXPECT_EQ(store.asked_at_ms, (std::vector<std::uint64_t>{0, 500, 2500}));
    auto batches = sent();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[2].as<AgentToServer::SessionNonces>().nonces.size(), 4u);

    store.random_fails = true;
    send_nonce_batch(*agent, outbox(), "rotate");
    EXPECT_EQ(logs->count("device keys: no nonce batch could be made; none sent"), 1u);
}

TEST_F(DeviceKeys, APartyAnswerWithoutPartyMessagesIsDroppedNotHeld) {
    answer_party(false, PartyAck{"p1", transport::signaling::PartyOp::Leave, transport::signaling::PartyResult::Stale},
                 outbox());
    EXPECT_TRUE(sent().empty());
    // The answer is dropped for good: it is not kept for a later connection, so the Ok answer
    // below arrives alone.
    auto dropped = logs->find(Level::Debug, "party: answer not sent (this connection takes no party messages)");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].field_text("result"), "stale");
    answer_party(true, PartyAck{"p1", transport::signaling::PartyOp::Join, transport::signaling::PartyResult::Ok},
                 outbox());
    EXPECT_EQ(sent_lines(), std::vector<std::string>{"party_ack"});
}

}  // namespace
}  // namespace halvern::core::agent::testing
