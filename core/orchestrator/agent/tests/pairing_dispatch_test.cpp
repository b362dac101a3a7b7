// The backend's pairing and binding messages on the shared status: the
// panel and its code, the prompt's request, withdrawals, and the list of
// people as bindings come, go and change owner.

#include <gtest/gtest.h>

#include "core/orchestrator/agent/dispatch.hpp"
#include "core/orchestrator/agent/tests/agent_fixture.hpp"
#include "core/state/config/autostart_offer.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::core::agent::testing {
namespace {

namespace sig = transport::signaling;
using sig::ServerToAgent;
using pairing::PanelState;

// The fixture feeds one server message at a time to the real handler and reads back the shared
// status, the calls recorded by the fakes and the lines bound for the backend. Tests set up state
// by writing the status directly instead of going through the owner's commands.
class PairingDispatch : public AgentFixture {
protected:
    // Runs the handler's coroutine on the simulated runtime, so the expectations that follow see
    // what it did without real waiting.
    void dispatch(ServerToAgent message) { sim.run(dispatch_server_message(*agent, outbox(), std::move(message))); }
    // Puts the panel in a given state without any exchange with the backend. Called without a code
    // it leaves whatever code the status already holds, so it can't be used to clear one.
    void panel(PanelState state, std::optional<std::string> code = std::nullopt) {
        std::lock_guard lock(agent->status->mutex);
        agent->status->status.pairing.panel = state;
        if (code) agent->status->status.pairing.code = pairing::PairingCode{*code, 1};
    }
    // Returns a copy taken under the lock. The mutex is free again before the next dispatch, and a
    // saved copy doesn't follow later messages, so tests call this again after each one.
    pairing::PairingState pairing_state() {
        std::lock_guard lock(agent->status->mutex);
        return agent->status->status.pairing;
    }
    std::vector<BoundPerson> bound() {
        std::lock_guard lock(agent->status->mutex);
        return agent->status->status.bound;
    }
    // The defaults give the same person and deadline each time. A resend is made by repeating the
    // id, and a moved deadline by passing another expires_at.
    static ServerToAgent pair_request(std::string id, std::int64_t user = 7, std::int64_t expires_at = 5'000'000) {
        return ServerToAgent{ServerToAgent::PairRequest{std::move(id), user, "anna_k", "Anna", expires_at, false,
                                                        std::nullopt}};
    }
    // With no via the binding counts as the one the pairing code brought. An invite or a party has
    // to be named, and the panel reacts differently to those.
    static ServerToAgent added(std::int64_t user, std::optional<Role> role = Role::Guest,
                               std::optional<sig::BindingVia::Kind> via = std::nullopt) {
        sig::BindingInfo b;
        b.telegram_user_id = user;
        b.first_name = "Anna";
        b.username = "anna_k";
        b.role = role;
        if (via) b.via = sig::BindingVia{*via, ""};
        return ServerToAgent{ServerToAgent::BindingAdded{b}};
    }
};

TEST_F(PairingDispatch, ACodeIsShownOnlyOnTheOpenPanel) {
    // The panel of a fresh agent is closed, so this code has nowhere to go: it is logged and never
    // reaches the status.
    dispatch(ServerToAgent{ServerToAgent::PairingCode{"111222", 99, "halvern_bot", "pair"}});
    EXPECT_FALSE(pairing_state().code.has_value());
    auto dropped = logs->find(log::Level::Info, "pairing code arrived with the panel not open (withdrawn before the code "
                                                "came): not shown; the backend revoked it already");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].field_text("panel"), "closed");

    panel(PanelState::Open);
    dispatch(ServerToAgent{ServerToAgent::PairingCode{"111222", 99, "halvern_bot", "pair"}});
    // A second code on a panel that is still open replaces the first. The status keeps one code,
    // so 333444 with expiry 120 is what remains of the two.
    dispatch(ServerToAgent{ServerToAgent::PairingCode{"333444", 120, "halvern_bot", "pair"}});
    auto state = pairing_state();
    ASSERT_TRUE(state.code.has_value());
    EXPECT_EQ(state.code->code, "333444");
    EXPECT_EQ(state.code->expires_at_ms, 120u);
    ASSERT_TRUE(state.link_target.has_value());
    EXPECT_EQ(state.link_target->bot_username, "halvern_bot");
    auto shown = logs->find(log::Level::Debug, "pairing code for the open panel: shown");
    ASSERT_EQ(shown.size(), 2u);
    // Index 1 is the second code's line, the one that found 111222 already there.
    EXPECT_EQ(shown[1].field_text("replaces"), "true");
    // Neither dropping a code nor showing one sends anything to the backend.
    EXPECT_TRUE(sent().empty());
}

TEST_F(PairingDispatch, ARequestSpendsTheOpenPanelsCodeOnceAndItsResendChangesNothing) {
    panel(PanelState::Open, "111222");
    // The first request on an open panel does three things at once: it moves the panel to
    // Redeemed, clears the code and tells the backend to cancel the pairing. The prompt then
    // carries the request's id and person.
    dispatch(pair_request("p1"));
    auto state = pairing_state();
    EXPECT_EQ(state.panel, PanelState::Redeemed);
    EXPECT_FALSE(state.code.has_value());
    ASSERT_TRUE(state.prompt.has_value());
    EXPECT_EQ(state.prompt->request_id, "p1");
    EXPECT_EQ(state.prompt->telegram_user_id, 7);
    // Reading the sent lines also takes them out, so the empty check at the end of the test covers
    // the resend alone.
    EXPECT_EQ(sent_lines(), std::vector<std::string>{"pairing_cancel"});
    EXPECT_EQ(calls->count("on_pair_request p1 7"), 1u);
    // Kept as a baseline: if the resend judged the key again, the number of lines built would
    // differ from this one.
    const auto lines_built = agent->pair_answers.key_lines;

    // The link went and came back: the backend sends it again.
    {
        std::lock_guard lock(agent->status->mutex);
        // Marks the kept request as a lost link would. The first dispatch must have filled kept,
        // since it is dereferenced here without a check.
        agent->status->status.pairing.kept->link = pairing::KeptLink::Lost;
    }
    // Same id and person with a later expiry. Only the deadline moves, from 5'000'000 to
    // 6'000'000; no second prompt call is made and no second pairing_cancel goes out.
    dispatch(pair_request("p1", 7, 6'000'000));
    auto restored = logs->find(log::Level::Info, "pairing request restored after the reconnect: the same request, "
                                                 "re-sent by the backend; the prompt carries on at its step and can be "
                                                 "answered again");
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].field_text("was"), "lost");
    EXPECT_EQ(restored[0].field_text("deadline_moved"), "true");
    EXPECT_EQ(agent->pair_answers.key_lines, lines_built);  // the key is not judged again
    EXPECT_EQ(calls->count("on_pair_request"), 1u);
    EXPECT_EQ(pairing_state().kept->deadline_ms, 6'000'000u);
    EXPECT_TRUE(sent().empty());
}

TEST_F(PairingDispatch, ARequestWithNoPanelOnlyShowsAndAHeldAnswerStopsItsResend) {
    // With the panel closed there is no code to spend, so the prompt appears but no pairing_cancel
    // is sent and the panel stays closed.
    dispatch(pair_request("p1"));
    EXPECT_EQ(pairing_state().panel, PanelState::Closed);
    EXPECT_TRUE(pairing_state().prompt.has_value());
    EXPECT_TRUE(sent().empty());

    HeldAnswer held;
    held.request_id = "p2";
    held.telegram_user_id = 8;
    // An answer to p2 is already held, so the backend's resend of p2 must not ask the owner again.
    // The prompt for p1 stays and the hook isn't called for p2.
    agent->pair_answers.held.push_back(held);
    dispatch(pair_request("p2", 8));
    EXPECT_EQ(pairing_state().prompt->request_id, "p1");
    EXPECT_EQ(calls->count("on_pair_request p2"), 0u);
}

TEST_F(PairingDispatch, AWithdrawalClosesOnlyThePromptItNamesAndDropsItsApproval) {
    dispatch(pair_request("p1"));
    // The approval belongs to p2 while the prompt on show is p1. It has 120 seconds left on the
    // simulated clock, which doesn't move here, so only the withdrawal can have removed it.
    agent->pair_answers.approvals.keep_pc_allow(9, {"p2", sim.timers().now() + std::chrono::seconds(120)});
    dispatch(ServerToAgent{ServerToAgent::PairCancelled{"p2", sig::PairCancelReason::Timeout}});
    EXPECT_TRUE(pairing_state().prompt.has_value());
    EXPECT_TRUE(agent->pair_answers.approvals.entries().empty());
    EXPECT_EQ(logs->count("pairing request p2 withdrawn (Timeout)"), 1u);
    // Now the withdrawal names the request on show, and the prompt goes.
    dispatch(ServerToAgent{ServerToAgent::PairCancelled{"p1", sig::PairCancelReason::Declined}});
    EXPECT_FALSE(pairing_state().prompt.has_value());
    // Both withdrawals report the end of a request, also the one for p2, which had no prompt to
    // close.
    EXPECT_EQ(calls->count("pairing_request_ended"), 2u);
}

TEST_F(PairingDispatch, ABindingMovesThePanelByHowItCame) {
    // One binding per row: the panel it finds, how it came and with which role, then the panel,
    // the code and the listed role it leaves. role and listed_as differ in the invite row, where
    // an Owner is listed as Guest.
    struct Row {
        const char* name;
        PanelState panel;
        std::optional<sig::BindingVia::Kind> via;
        std::optional<Role> role;
        PanelState after;
        bool code_left;
        std::optional<Role> listed_as;
    };
    using K = sig::BindingVia::Kind;
    const Row rows[] = {
        {"the code's binding on the open panel", PanelState::Open, std::nullopt, Role::Guest, PanelState::Paired, false,
         Role::Guest},
        {"the code's binding on a redeemed panel", PanelState::Redeemed, std::nullopt, Role::Guest, PanelState::Redeemed,
         false, Role::Guest},
        {"an invite as owner is a guest and leaves the panel", PanelState::Open, K::Invite, Role::Owner,
         PanelState::Open, true, Role::Guest},
        {"a party's binding leaves the panel", PanelState::Open, K::Party, Role::Guest, PanelState::Open, true,
         Role::Guest},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new agent for each row; otherwise the person bound by the row before would still be
        // listed and the size check of one would not hold.
        build();
        panel(row.panel, "111222");
        dispatch(added(7, row.role, row.via));
        auto state = pairing_state();
        EXPECT_EQ(state.panel, row.after);
        // A binding by the code uses the code up even when the panel stays Redeemed. Those by
        // invite or party leave it for whoever the owner meant to pair.
        EXPECT_EQ(state.code.has_value(), row.code_left);
        ASSERT_EQ(bound().size(), 1u);
        EXPECT_EQ(bound()[0].role, row.listed_as);
    }
}

TEST_F(PairingDispatch, ANewOwnerDemotesTheOldAndTheFirstBindingOffersTheAutostartCardOnce) {
    // The journal has to be open before the bindings arrive, because the test ends by counting one
    // record for each of the two.
    open_journal();
    // Person 8 has a pc_allow key, 41, waiting before being bound. The binding is what queues that
    // key's write, so setting this up later would leave the queue empty.
    admission.pc_allow_keys[8] = {41};
    dispatch(added(7, Role::Owner));
    EXPECT_EQ(config::autostart_offer_state(agent->settings->settings.config), config::AutostartOffer::Pending);
    // The offer is also on disk, not only in memory, so it outlives this process.
    EXPECT_NE(platform::read_text(dir.path() / "config.json").find("pending"), std::string::npos);
    // The second owner triggers both rules at once: person 7 steps down to guest, and since
    // someone was bound already the autostart card isn't offered again.
    dispatch(added(8, Role::Owner));
    auto people = bound();
    ASSERT_EQ(people.size(), 2u);
    // The demotion rewrites the role in place, so 7 keeps the first position and 8 follows.
    EXPECT_EQ(people[0].telegram_user_id, 7);
    EXPECT_EQ(people[0].role, Role::Guest);
    EXPECT_EQ(people[1].role, Role::Owner);
    EXPECT_EQ(logs->count("roles: binding_added names a new owner while another was listed; the other is a guest now"),
              1u);
    EXPECT_EQ(logs->count("not the first pairing: the autostart card is not offered"), 1u);
    EXPECT_EQ(admission.queued, std::vector<std::uint64_t>{41});  // the pc_allow key's write
    ASSERT_TRUE(admission.trust_list.has_value());
    // The list reaches the admission with the roles already settled: 7 is entered as the guest it
    // has just become and 8 as the owner.
    EXPECT_EQ(*admission.trust_list, (TrustList{{7, true}, {8, false}}));
    EXPECT_EQ(journal_lines(2).size(), 2u);
}

TEST_F(PairingDispatch, ARemovedBindingEndsThePersonsSessionsAndRequests) {
    dispatch(added(7, Role::Owner));
    add_live("s1", 7);
    // Session s2 belongs to someone else and has to survive. It shows that the removal picks
    // sessions by person and doesn't clear them all.
    add_live("s2", 9);
    add_pending("r1", 7);
    (void)sent();
    dispatch(ServerToAgent{ServerToAgent::BindingRemoved{7}});
    EXPECT_EQ(logs->count("roles: the binding is gone — it was the owner's; owner_changed names who is now"), 1u);
    EXPECT_FALSE(agent->live_sessions.map.contains("s1"));
    EXPECT_TRUE(agent->live_sessions.map.contains("s2"));
    EXPECT_FALSE(agent->pending_requests.contains("r1"));
    EXPECT_FALSE(admission.sessions.contains("s1"));
    EXPECT_FALSE(admission.sessions.contains("r1"));
    const auto lines = sent_lines();
    // The backend hears of the ended session with unbound as the reason. The search ignores the
    // position, so other lines may be sent around it.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "session_end s1 unbound"), lines.end());
    EXPECT_TRUE(bound().empty());
    // The role passed on is the one the person had in the list, so it has to be read before the
    // entry is removed.
    EXPECT_EQ(calls->count("person_unbound 7 owner server"), 1u);
    // A person the bindings did not name goes as unknown, for the admission
    // to look up.
    dispatch(ServerToAgent{ServerToAgent::BindingRemoved{5}});
    EXPECT_EQ(calls->count("person_unbound 5 unknown server"), 1u);
}

TEST_F(PairingDispatch, OwnerChangedRewritesEveryRole) {
    dispatch(added(7, Role::Owner));
    dispatch(added(8, Role::Guest));
    // Ownership moves in a single message: 8 becomes owner and 7 a guest, with no separate message
    // for the old owner.
    dispatch(ServerToAgent{ServerToAgent::OwnerChanged{8}});
    EXPECT_EQ(bound()[0].role, Role::Guest);
    EXPECT_EQ(bound()[1].role, Role::Owner);
    // No id means nobody owns this PC, so everyone listed becomes a guest.
    dispatch(ServerToAgent{ServerToAgent::OwnerChanged{std::nullopt}});
    for (const auto& p : bound()) EXPECT_EQ(p.role, Role::Guest);
    // 99 isn't in the list. No entry is invented for it; the list simply shows no owner, and the
    // log says so.
    dispatch(ServerToAgent{ServerToAgent::OwnerChanged{99}});
    EXPECT_EQ(logs->count("owner_changed names an account this PC has no binding for; the list shows no owner until it "
                          "comes (binding_added or the next agent_ready)"),
              1u);
    for (const auto& p : bound()) EXPECT_EQ(p.role, Role::Guest);
    // Each of the three messages reports a change, including the one that named an unknown
    // account.
    EXPECT_EQ(calls->count("owners_changed"), 3u);
}

}  // namespace
}  // namespace halvern::core::agent::testing
