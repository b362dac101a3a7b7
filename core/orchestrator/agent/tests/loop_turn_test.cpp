#include <gtest/gtest.h>

#include "core/orchestrator/agent/announce.hpp"
#include "core/orchestrator/agent/bindings.hpp"
#include "core/orchestrator/agent/command.hpp"
#include "core/orchestrator/agent/dispatch.hpp"
#include "core/orchestrator/agent/key_sweep.hpp"
#include "core/orchestrator/agent/loop_turn.hpp"
#include "core/orchestrator/agent/pair_window.hpp"
#include "core/orchestrator/agent/tests/agent_fixture.hpp"

namespace halvern::core::agent::testing {
namespace {

using namespace std::chrono_literals;
using log::Level;

class LoopTurn : public AgentFixture {
protected:
    static text::KeyId kid(char c) { return text::KeyId{std::string(43, c), {}}; }
};

TEST_F(LoopTurn, ASessionThatWaitedAndEndedLeavesNothingBehind) {
    for (std::string id : {"gone", "requested", "live"}) {
        agent->waiting_sessions.insert(id);
        agent->admission_records[id] = AdmissionRecord{kid('a'), std::nullopt};
        agent->waiting_offers[id] = "v=0";
        agent->waiting_candidates[id] = HeldCandidates{{{"c", {}, {}, {}}}, 32};
        admission.sessions.insert(id);
    }
    add_pending("requested");
    add_live("live");
    run_loop_turn(*agent);
    EXPECT_FALSE(agent->waiting_sessions.contains("gone"));
    EXPECT_FALSE(agent->admission_records.contains("gone"));
    EXPECT_FALSE(agent->waiting_offers.contains("gone"));
    EXPECT_FALSE(agent->waiting_candidates.contains("gone"));
    EXPECT_FALSE(admission.sessions.contains("gone"));
    EXPECT_TRUE(agent->waiting_sessions.contains("requested"));
    EXPECT_TRUE(agent->waiting_sessions.contains("live"));
    auto dropped = logs->find(Level::Debug, "device keys: an ended session's waiting candidates are dropped");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].field_text("candidates"), "33");
    EXPECT_EQ(calls->count("panel false the loop's turn"), 1u);
}

// Every path that drops requests without their offer tells the admission
// of a plain request at once, and leaves one whose first offer waits for its
// key's write to the loop's next turn: each is forgotten once.
TEST_F(LoopTurn, ADroppedRequestIsToldToTheAdmissionOnce) {
    static constexpr std::int64_t kPerson = 7;
    struct Row {
        const char* name;
        std::function<void()> drop;
    } rows[] = {
        {"given up at a reconnect", [this] { announce_after_reconnect(*agent, 1, outbox()); }},
        {"its person gone from the list since the last run",
         [this] {
             BindingInfo gone;
             gone.telegram_user_id = kPerson;
             gone.role = Role::Guest;
             agent->last_bindings = std::vector<BindingInfo>{gone};
             (void)apply_agent_ready_bindings(*agent, {}, outbox());
         }},
        {"its person taken by the binding rule",
         [this] {
             agent->people_taken.insert(kPerson);
             end_unbound_people(*agent, outbox(), "binding_added");
         }},
        {"its person's binding removed",
         [this] { on_binding_removed(*agent, outbox(), transport::signaling::ServerToAgent::BindingRemoved{kPerson}); }},
        {"the exit",
         [this] {
             auto [tx, rx] = base::rt::oneshot<ExitReport>();
             AgentCommand exit{
                 AgentCommand::EndForExit{GoodbyeReason::Quit, sim.timers().now(), 300ms, std::move(tx), std::nullopt}};
             auto job = sim.spawn("exit", handle_agent_command(*agent, outbox(), std::move(exit)));
             sim.advance(150ms);  // no relay answers the barrier here
             sim.run_until_idle();
             EXPECT_TRUE(rx.try_recv());
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        build();
        calls->calls.clear();
        add_pending("plain", kPerson);
        add_pending("waiting", kPerson);
        agent->waiting_sessions.insert("waiting");
        agent->waiting_offers["waiting"] = "v=0";
        row.drop();
        EXPECT_TRUE(agent->pending_requests.empty());
        EXPECT_EQ(calls->count("admission_session_ended plain"), 1u);
        EXPECT_EQ(calls->count("admission_session_ended waiting"), 0u);
        run_loop_turn(*agent);
        EXPECT_EQ(calls->count("admission_session_ended plain"), 1u);
        EXPECT_EQ(calls->count("admission_session_ended waiting"), 1u);
        EXPECT_FALSE(agent->waiting_offers.contains("waiting"));
    }
}

TEST_F(LoopTurn, TheLiveKeysAreRepublishedOnlyWhenTheyChange) {
    add_live("s1");
    add_live("s2");
    agent->admission_records["s1"] = AdmissionRecord{kid('k'), std::nullopt};
    agent->admission_records["s2"] = AdmissionRecord{kid('k'), std::nullopt};  // one key, two sessions
    agent->admission_records["waiting"] = AdmissionRecord{kid('w'), std::nullopt};
    run_loop_turn(*agent);
    run_loop_turn(*agent);
    auto view = read_live_register(*control->live);
    EXPECT_EQ(view.generation, 1u);
    EXPECT_EQ(view.key_ids, std::set<std::string>{std::string(43, 'k')});
    EXPECT_EQ(logs->count("device keys: the keys of live sessions changed (the window reads them again)"), 1u);
    end_session(*agent, "s1", true, "owner_ended", std::nullopt, outbox());
    end_session(*agent, "s2", true, "owner_ended", std::nullopt, outbox());
    run_loop_turn(*agent);
    view = read_live_register(*control->live);
    EXPECT_EQ(view.generation, 2u);
    EXPECT_TRUE(view.key_ids.empty());
}

TEST_F(LoopTurn, ARequestTakesItsKeyRecordsPersonOnlyWhenAsked) {
    add_pending("s1", 7);
    add_pending("s2", 8);
    agent->admission_records["s1"] = AdmissionRecord{kid('a'), KeyIdentity{99, "Anna", "anna_k", 0, true}};
    agent->admission_records["s2"] = AdmissionRecord{kid('b'), KeyIdentity{98, "Bob", "bob", 1, false}};
    adopt_key_identity(*agent, "s1");
    adopt_key_identity(*agent, "s2");
    adopt_key_identity(*agent, "no-request");
    EXPECT_EQ(agent->pending_requests.at("s1").telegram_user_id, 99);
    EXPECT_EQ(agent->pending_requests.at("s1").name, "anna_k");
    EXPECT_EQ(agent->pending_requests.at("s2").telegram_user_id, 8);
    auto line = logs->find(Level::Debug, "device keys: the session's person and role are the key record's");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("server_user"), "7");
    EXPECT_EQ(line[0].field_text("role"), "owner");
}

TEST_F(LoopTurn, ANonOwnersSessionIsToldApart) {
    EXPECT_FALSE(non_owner_connected(*agent));
    {
        std::lock_guard lock(agent->status->mutex);
        agent->status->status.bound = {BoundPerson{1, Role::Owner, {}, {}}, BoundPerson{2, Role::Guest, {}, {}}};
    }
    add_live("owner", 1);
    EXPECT_FALSE(non_owner_connected(*agent));
    add_live("guest", 2);
    EXPECT_TRUE(non_owner_connected(*agent));
    end_session(*agent, "guest", true, "owner_ended", std::nullopt, outbox());
    add_live("stranger", 3);  // no longer named by the binding list
    EXPECT_TRUE(non_owner_connected(*agent));
}

TEST(PairRole, TheRoleSentByWhatWasPressedAndAsked) {
    log::ScopedCapture logs;
    struct Row {
        std::optional<Role> pressed;
        std::optional<bool> asked;
        Role sent;
        std::string_view text;
    };
    const Row rows[] = {
        {std::nullopt, false, Role::Guest, "not asked (the PC has an owner, or the server knows no roles): a guest"},
        {std::nullopt, true, Role::Guest,
         "«Кто это?» was asked and not answered here (a front end that does not ask): a guest"},
        {std::nullopt, std::nullopt, Role::Guest, "the prompt is no longer pending here; sent as it stands"},
        {Role::Owner, true, Role::Owner, "the answer to «Кто это?»"},
        {Role::Guest, std::nullopt, Role::Guest, "the prompt is no longer pending here; sent as it stands"},
        {Role::Owner, std::nullopt, Role::Owner, "the prompt is no longer pending here; sent as it stands"},
        {Role::Guest, false, Role::Guest, "not asked; a guest, as chosen"},
        {Role::Owner, false, Role::Owner,
         "owner chosen though the prompt did not ask: the server makes the person a guest on a PC with an owner"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        logs->clear();
        EXPECT_EQ(pair_role_to_send("req-1", r.pressed, r.asked), r.sent);
        auto records = logs->records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(records[0].message.ends_with(r.text));
        EXPECT_EQ(records[0].field_text("asked"), !r.asked ? "-" : (*r.asked ? "true" : "false"));
    }
}

}  // namespace
}  // namespace halvern::core::agent::testing
