/*
 * Checks what the request window tells the owner about a pairing request: the role the person
 * would get, what an allow gives, and how the device's key is described. The fixture stages
 * request req-1 in the fake admission and, where a test needs it, a live guest session in the
 * agent's status. The tests then compute a reading with read_pair_window, wrap one with the key's
 * state through pair_request_key_line, or let set_pair_window_reading update the one stored in the
 * prompt. Status is shared under its mutex, so the tests touch it in short locked scopes.
 */
#include <gtest/gtest.h>

#include "core/orchestrator/agent/loop_turn.hpp"
#include "core/orchestrator/agent/pair_reading.hpp"
#include "core/orchestrator/agent/pair_window.hpp"
#include "core/orchestrator/agent/tests/agent_fixture.hpp"

namespace halvern::core::agent::testing {
namespace {

using pairing::PairRole;

class PairWindow : public AgentFixture {
protected:
    // A second call replaces the hold of req-1, so a row without a key does not inherit the key of
    // the row before it.
    void request(bool keyed, bool waiting = true) {
        PairRequestHold hold{7, std::nullopt};
        if (keyed) hold.key = HeldPairKey{filled_key_id('a'), filled_key_id('a').bytes, "phone", "ios", std::nullopt};
        admission.pair_requests["req-1"] = hold;
        if (waiting) admission.waiting.insert("req-1");
        admission.trusted.available = true;
        admission.trusted.keys_loaded = true;
    }
    // Person 9 is not the requester, who is person 7: the live session belongs to somebody else
    // already bound as a guest.
    void guest_live() {
        add_live("s1", 9);
        std::lock_guard lock(agent->status->mutex);
        agent->status->status.bound.push_back(BoundPerson{9, Role::Guest, std::nullopt, std::nullopt});
    }
};

TEST_F(PairWindow, AnUnknownRequestConnectsWithNoLine) {
    // The empty optional stands for an owner not known either way. Comparing it with false gives
    // false, so the role is asked for just in the first pass, where the absence of an owner is
    // certain.
    for (const std::optional<bool> has_owner : {std::optional<bool>(false), std::optional<bool>(true), std::optional<bool>()}) {
        const auto r = read_pair_window(*agent, "req-x", false, has_owner, false);
        EXPECT_EQ(r.role, PairRole::Chosen);
        EXPECT_EQ(r.gives, AllowGives::Connects);
        EXPECT_EQ(r.device, DeviceLine::None);
        EXPECT_EQ(r.ask_role, has_owner == false);
    }
}

TEST_F(PairWindow, StrictAndObserveWithoutAKey) {
    request(false);
    // With no key on the request, strict alone decides: on, an allow gives NoKey and does not
    // connect; off, the same request connects.
    admission.trusted.strict = true;
    auto r = read_pair_window(*agent, "req-1", false, false, false);
    EXPECT_EQ(r.gives, AllowGives::NoKey);
    EXPECT_EQ(r.device, DeviceLine::NoKey);
    EXPECT_FALSE(allow_connects(r.gives));
    EXPECT_TRUE(r.ask_role);
    admission.trusted.strict = false;
    r = read_pair_window(*agent, "req-1", false, false, false);
    EXPECT_EQ(r.gives, AllowGives::Connects);
}

TEST_F(PairWindow, AGuestsSessionMakesTheStrangerAGuestViaPcAllow) {
    request(true);
    guest_live();
    admission.plan = AllowPlan{.kind = AllowPlan::Kind::PcAllow};
    const auto line = pair_request_key_line(*agent, "req-1", "accepted", 1, true);
    EXPECT_TRUE(line.non_owner_connected);
    EXPECT_EQ(line.reading.role, PairRole::Guest);
    EXPECT_EQ(line.reading.gives, AllowGives::Session);
    EXPECT_EQ(calls->count("plan_allow 7 true true true"), 1U);
}

// The viewer's claim is weighed against two sources. An "accepted" key reads as valid when the
// request holds a key and the store has no entry for it, as was_removed when the store has one,
// and as invalid when the request holds no key.
TEST_F(PairWindow, KeyLinesByWhatTheStoreKnows) {
    FakeKeyStore store;
    agent->key_store = &store;
    struct Row {
        bool keyed;
        std::string_view viewer_key;
        std::optional<std::string> state;  // lookup_key_state
        std::optional<std::uint64_t> at_ms;
        std::string_view key_state;
        bool dated;
        std::string_view device;  // printed
    };
    const Row rows[] = {
        {true, "accepted", std::nullopt, std::nullopt, "valid", false, "trusted"},
        {true, "accepted", "pc", 1'700'000'000'000, "was_removed", true, "again"},
        {true, "accepted", "server", std::nullopt, "was_removed", false, "again"},
        {true, "accepted", "pending", std::nullopt, "was_removed", false, "again"},
        {false, "absent", std::nullopt, std::nullopt, "absent", false, "trusted"},
        {false, "invalid", std::nullopt, std::nullopt, "invalid", false, "trusted"},
        {false, "accepted", std::nullopt, std::nullopt, "invalid", false, "trusted"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.key_state) + " " + row.state.value_or("-"));
        // One store serves the whole table, so an entry left from the row before would turn a
        // valid key into a removed one.
        store.states.clear();
        store.removals.clear();
        if (row.state) {
            store.states[filled_key_id('a').text] = *row.state;
            // A removal may lack its time; the line then still says was_removed but carries no
            // date.
            store.removals[filled_key_id('a').text] = FakeKeyStore::KeyRemoval{*row.state, row.at_ms};
        }
        request(row.keyed);
        admission.plan = AllowPlan{.kind = AllowPlan::Kind::Writes};
        const auto line = pair_request_key_line(*agent, "req-1", row.viewer_key, 4, false);
        EXPECT_EQ(line.key_state, row.key_state);
        EXPECT_EQ(line.removed_here_at.has_value(), row.dated);
        EXPECT_EQ(line.sequence, 4U);
        EXPECT_EQ(device_line_text(line.reading.device, line.reading.again), row.device);
    }
}

TEST_F(PairWindow, TheStoredReadingChangesOnceAndFollowsTheSessions) {
    request(true);
    admission.plan = AllowPlan{.kind = AllowPlan::Kind::Writes};
    {
        std::lock_guard lock(agent->status->mutex);
        auto& pairing = agent->status->status.pairing;
        pairing.kept = pairing::KeptPairRequest{"req-1", pairing::KeptLink::Live, std::nullopt, 0};
        pairing.prompt = pairing::PairPrompt{};
        pairing.prompt->request_id = "req-1";
        pairing.prompt->ticket = 2;
        // A deliberately outdated value: the staged request has a key, so the first reading
        // differs from NoKey and gets logged.
        pairing.prompt->line.reading.device = DeviceLine::NoKey;
    }
    constexpr std::string_view kChanged =
        "device keys: the request window's reading changed: «Разрешить» lets the person connect: offered";
    set_pair_window_reading(*agent);
    // The second call computes the same reading and must stay silent, hence one log line for two
    // calls.
    set_pair_window_reading(*agent);
    EXPECT_EQ(logs->count(kChanged), 1U);
    // A guest's session going live changes the route of the allow, not the device line, which
    // stays Trusted.
    guest_live();
    set_pair_window_reading(*agent);
    EXPECT_EQ(logs->count("device keys: the request window's «Разрешить» goes via pc_allow now (a non-owner's session is "
                          "live)"),
              1U);
    std::lock_guard lock(agent->status->mutex);
    EXPECT_TRUE(agent->status->status.pairing.prompt->via_pc_allow);
    EXPECT_EQ(agent->status->status.pairing.prompt->line.reading.device, DeviceLine::Trusted);
}

}  // namespace
}  // namespace halvern::core::agent::testing
