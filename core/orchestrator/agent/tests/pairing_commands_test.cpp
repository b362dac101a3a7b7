/*
 * Drives the owner's pairing commands through handle_agent_command on simulated time and checks
 * what goes to the backend, which outcome is recorded and what the agent keeps. An allow for a
 * request with a device key is held while the key's write is under way. It leaves
 * pair_answers.held when the write lands or the deadline passes, and moves to
 * pair_answers.unlanded if it was answered before the write's fate was known. Landings are matched
 * to approvals by ticket, both while held and after. The later tests cover sessions waiting for a
 * landing and the pairing panel.
 */
#include <gtest/gtest.h>

#include "base/runtime/async.hpp"
#include "core/orchestrator/agent/command.hpp"
#include "core/orchestrator/agent/session_events.hpp"
#include "core/orchestrator/agent/tests/agent_fixture.hpp"

namespace halvern::core::agent::testing {
namespace {

using namespace std::chrono_literals;
using pairing::KeptLink;
using pairing::PanelState;
using R = AgentCommand::RespondToPair;
using Code = viewer_keys::StoreRefusal::Code;

class Pairing : public AgentFixture {
protected:
    // Runs the handler to its end before returning, so a test can check the results on the next
    // line without polling.
    void command(AgentCommand c) { sim.run(handle_agent_command(*agent, outbox(), std::move(c))); }
    void respond(R r) { command(AgentCommand{std::move(r)}); }

    // A waiting request of person 7 on screen under ticket 3, with a key
    // card when `keyed`.
    void waiting_request(const std::string& id, bool keyed) {
        // Staged state is reset only while no approval is outstanding. The test with seventeen
        // requests calls this repeatedly and needs its earlier tickets to stay; a rebuilt agent
        // has empty lists and starts afresh.
        if (agent->pair_answers.held.empty() && agent->pair_answers.unlanded.empty()) {
            admission.allow = {};  // the fake outlives a rebuilt agent
            admission.queued.clear();
        }
        PairRequestHold hold{7, std::nullopt};
        if (keyed) hold.key = HeldPairKey{filled_key_id('a'), filled_key_id('a').bytes, "phone", "ios", std::nullopt};
        admission.pair_requests[id] = hold;
        admission.waiting.insert(id);
        std::lock_guard lock(agent->status->mutex);
        auto& pairing = agent->status->status.pairing;
        pairing.prompt = pairing::PairPrompt{.request_id = id, .ticket = 3, .telegram_user_id = 7,
                                             .first_name = "Anna", .username = "anna_k", .line = {}};
        // The kept entry has to be Live, as an answer is refused with LinkDown while it is Lost or
        // Rechecking.
        pairing.kept = pairing::KeptPairRequest{id, KeptLink::Live, std::nullopt, 0};
    }
    // Hands out a copy taken under the lock; empty when the id has no outcome or it was forgotten.
    std::optional<pairing::OutcomeRecord> outcome(const std::string& id) {
        std::lock_guard lock(agent->status->mutex);
        return agent->status->status.pairing.outcomes.latest(id);
    }
    bool prompt_shown() {
        std::lock_guard lock(agent->status->mutex);
        return agent->status->status.pairing.prompt.has_value();
    }
    std::vector<AgentToServer::PairResponse> responses() {
        std::vector<AgentToServer::PairResponse> out;
        for (auto& m : sent()) {
            if (m.is<AgentToServer::PairResponse>()) out.push_back(m.as<AgentToServer::PairResponse>());
        }
        return out;
    }
    // Puts the change straight into the agent's list and settles it in the same call, without the
    // key store's job event in between.
    void land(LandedChange change) {
        agent->pair_answers.landed.push_back(std::move(change));
        settle_landed_key_changes(*agent, outbox());
    }
    // With 'a' the landed key is the one waiting_request staged; another letter makes a landing
    // with the right ticket but a different key.
    static LandedChange added(std::uint64_t ticket, char c = 'a') {
        return LandedChange{LandedChange::KeyAdded{filled_key_id(c), filled_key_id(c).bytes, 7, false, false, false}, ticket, false};
    }
};

// A refused press must leave no trace but its outcome: nothing sent, nothing held, no key change
// queued. The request keeps waiting unless it had already stopped.
TEST_F(Pairing, EveryRefusalSendsNothingAndLeavesTheRequestAnswerable) {
    struct Row {
        std::string_view name;
        std::function<void()> setup;
        R press;
        AnswerKind outcome;
        bool still_waiting;
    };
    // The rechecking row is a decline, so the state of the link stops refusals as well as allows.
    // Pressing with ticket 2 while the prompt shows ticket 3 counts as a press on another showing
    // and asks for the second step.
    const Row rows[] = {
        {"the link is down",
         [this] {
             std::lock_guard lock(agent->status->mutex);
             agent->status->status.pairing.kept->link = KeptLink::Lost;
         },
         R{"req-1", true, Role::Guest, false, 3}, AnswerKind::LinkDown, true},
        {"rechecking",
         [this] {
             std::lock_guard lock(agent->status->mutex);
             agent->status->status.pairing.kept->link = KeptLink::Rechecking;
         },
         R{"req-1", false, std::nullopt, false, std::nullopt}, AnswerKind::LinkDown, true},
        {"no longer waits", [this] { admission.waiting.clear(); }, R{"req-1", true, Role::Guest, false, 3},
         AnswerKind::NotWaiting, false},
        {"pressed on another showing", [] {}, R{"req-1", true, Role::Guest, false, 2},
         AnswerKind::SecondStepRequired, true},
        {"an owner without the second step", [this] { admission.allow.second_step_required = true; },
         R{"req-1", true, Role::Owner, false, 3}, AnswerKind::SecondStepRequired, true},
        {"another role", [this] { admission.allow.role_refused = true; },
         R{"req-1", true, Role::Owner, false, 3}, AnswerKind::RoleRefused, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        build();
        waiting_request("req-1", true);
        // Has to come after waiting_request, which resets admission.allow and creates the kept
        // entry and the waiting id that the setups change.
        row.setup();
        respond(row.press);
        EXPECT_TRUE(sent().empty());
        EXPECT_TRUE(agent->pair_answers.held.empty());
        EXPECT_EQ(admission.waiting.contains("req-1"), row.still_waiting);
        ASSERT_TRUE(outcome("req-1"));
        // Compared by name so that a failure prints words rather than bare enum values.
        EXPECT_EQ(pairing::answer_kind_name(outcome("req-1")->outcome.kind()), pairing::answer_kind_name(row.outcome));
        // No key may be staged for writing on behalf of a press that was refused.
        EXPECT_TRUE(admission.queued.empty());
    }
}

TEST_F(Pairing, ADeclineGoesAtOnceAndCancelsAnApprovalOfTheAccount) {
    waiting_request("req-1", true);
    agent->pair_answers.approvals.keep_pc_allow(7, {"req-0", sim.timers().now() + 60s});
    {
        std::lock_guard lock(agent->status->mutex);
        // An allow needs the showing it was pressed on; a decline does not. It still goes out, and
        // the absent prompt is noted in the log line checked at the end.
        agent->status->status.pairing.prompt.reset();  // a refusal goes without the prompt too
    }
    respond(R{"req-1", false, std::nullopt, false, std::nullopt});
    const auto sent_responses = responses();
    ASSERT_EQ(sent_responses.size(), 1U);
    EXPECT_FALSE(sent_responses[0].accept);
    EXPECT_FALSE(sent_responses[0].name);
    EXPECT_EQ(calls->count("pairing_request_ended req-1"), 1U);
    EXPECT_EQ(outcome("req-1")->outcome.kind(), AnswerKind::SentDecline);
    EXPECT_EQ(logs->count("answered a pairing request that is no longer pending"), 1U);
}

// With no key there is nothing to wait for, so the answer leaves within the command itself and
// carries no key_id.
TEST_F(Pairing, AnAllowWithoutAKeyGoesAtOnceWithTheNameAndRole) {
    waiting_request("req-1", false);
    respond(R{"req-1", true, Role::Guest, false, 3});
    const auto r = responses();
    ASSERT_EQ(r.size(), 1U);
    EXPECT_TRUE(r[0].accept);
    EXPECT_EQ(r[0].name, "Gaming PC");
    EXPECT_EQ(r[0].role, Role::Guest);
    EXPECT_FALSE(r[0].key_id);
    EXPECT_EQ(outcome("req-1")->outcome.kind(), AnswerKind::SentAccept);
    EXPECT_FALSE(prompt_shown());
    // The approval is kept by account, not by request id.
    EXPECT_TRUE(agent->pair_answers.approvals.entries().contains(7));
    // Taken this late because outcome() and prompt_shown() lock the same mutex themselves.
    std::lock_guard lock(agent->status->mutex);
    ASSERT_TRUE(agent->status->status.owner_request.pc_allow_names);
    EXPECT_EQ(agent->status->status.owner_request.pc_allow_names->telegram_user_id, 7);
}

// Each row presses allow at time zero, sees it held with a 2 s deadline, then lets one thing
// happen. Exactly one answer must go, whatever that thing is.
TEST_F(Pairing, AHeldAllowByWhatLandsAndWhen) {
    struct Row {
        std::string_view name;
        // Choosing between the two ways out of the hold: with a time set, the change lands and is
        // settled; without one, answer_without_key runs at the deadline.
        std::optional<base::Duration> land_after;  // none: the deadline passes with nothing landed
        std::function<LandedChange(std::uint64_t)> landed;
        bool with_key_id;
        bool accept;
        AnswerKind outcome;
        std::uint8_t detail;
        bool unlanded;
    };
    // Landing exactly at 2 s still counts as written, yet the answer no longer names the key. A
    // different key or a full store does not take the allow back: the person is accepted and the
    // outcome says the key was not written. A changed role does take it back and sends a decline.
    // Slow writes and silence leave the key's fate open, so those two approvals stay in unlanded.
    const Row rows[] = {
        {"written in 1 s", 1s, [](std::uint64_t t) { return added(t); }, true, true, AnswerKind::SentAccept, 0, false},
        {"landed at its deadline", 2s, [](std::uint64_t t) { return added(t); }, false, true, AnswerKind::SentAccept, 0,
         false},
        {"another key", 1s, [](std::uint64_t t) { return added(t, 'b'); }, false, true, AnswerKind::SentKeyNotWritten,
         1, false},
        {"refused", 1s,
         [](std::uint64_t t) {
             return LandedChange{viewer_keys::StoreRefusal::of(Code::Full), t, false};
         },
         false, true, AnswerKind::SentKeyNotWritten, 0, false},
        {"refused: role changed", 1s,
         [](std::uint64_t t) {
             return LandedChange{viewer_keys::StoreRefusal::of(Code::RoleChanged), t, false};
         },
         false, false, AnswerKind::SentDecline, 0, false},
        {"given up as slow", 1s,
         [](std::uint64_t t) {
             return LandedChange{viewer_keys::StoreRefusal::write("slow"), t, true};
         },
         false, true, AnswerKind::SentKeyPending, 0, true},
        {"nothing by the deadline", std::nullopt, nullptr, false, true, AnswerKind::SentKeyPending, 0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        build();
        waiting_request("req-1", true);
        respond(R{"req-1", true, Role::Guest, false, 3});
        EXPECT_TRUE(responses().empty());
        ASSERT_EQ(agent->pair_answers.held.size(), 1U);
        EXPECT_EQ(agent->pair_answers.held[0].deadline, sim.timers().now() + 2s);
        EXPECT_EQ(outcome("req-1")->outcome.kind(), AnswerKind::Held);
        const std::uint64_t ticket = agent->pair_answers.held[0].ticket;
        // One staged change, under the same ticket as the held answer; that ticket is how the
        // landing finds its approval.
        EXPECT_EQ(admission.queued, std::vector<std::uint64_t>{ticket});
        if (row.land_after) {
            sim.advance(*row.land_after);
            land(row.landed(ticket));
        } else {
            sim.advance(2s);
            // Called directly with the current time, which has just reached the deadline: 0 s plus
            // the 2 s advanced.
            answer_without_key(*agent, sim.timers().now(), outbox());
        }
        EXPECT_TRUE(agent->pair_answers.held.empty());
        const auto r = responses();
        ASSERT_EQ(r.size(), 1U);
        EXPECT_EQ(r[0].accept, row.accept);
        EXPECT_EQ(r[0].key_id.has_value(), row.with_key_id);
        if (row.with_key_id) {
            EXPECT_EQ(*r[0].key_id, filled_key_id('a').text);
        }
        // An allow turned into a decline must look like one to the backend, without name or role,
        // and must leave no approval for the account.
        if (!row.accept) {
            EXPECT_FALSE(r[0].name);
            EXPECT_FALSE(r[0].role);
            EXPECT_FALSE(agent->pair_answers.approvals.entries().contains(7));
        }
        ASSERT_TRUE(outcome("req-1"));
        EXPECT_EQ(pairing::answer_kind_name(outcome("req-1")->outcome.kind()), pairing::answer_kind_name(row.outcome));
        // The detail tells apart two cases with the same outcome kind: 1 when another key landed,
        // 0 when the store refused.
        EXPECT_EQ(outcome("req-1")->outcome.detail(), row.detail);
        // Just the approvals answered while the write was still open are remembered for a later
        // landing.
        EXPECT_EQ(agent->pair_answers.unlanded.size(), row.unlanded ? 1U : 0U);
    }
}

// The answer has already gone as SentKeyPending, and the backend is not told again. What the late
// landing changes is the recorded outcome, which ends as accepted or as key not written.
TEST_F(Pairing, AWriteLandingAfterItsAnswerWentUpdatesTheOutcome) {
    struct Row {
        std::function<LandedChange(std::uint64_t)> landed;
        AnswerKind outcome;
        std::uint8_t detail;
    };
    const Row rows[] = {
        {[](std::uint64_t t) { return added(t); }, AnswerKind::SentAccept, 0},
        {[](std::uint64_t t) { return LandedChange{viewer_keys::StoreRefusal::of(Code::Busy), t, false}; },
         AnswerKind::SentKeyNotWritten, 0},
        {[](std::uint64_t t) { return added(t, 'b'); }, AnswerKind::SentKeyNotWritten, 1},
    };
    for (const auto& row : rows) {
        build();
        waiting_request("req-1", true);
        respond(R{"req-1", true, Role::Guest, false, 3});
        const std::uint64_t ticket = agent->pair_answers.held[0].ticket;
        // A write given up as slow releases the answer at once, with no need to reach the
        // deadline, and leaves the approval in unlanded.
        land(LandedChange{viewer_keys::StoreRefusal::write("slow"), ticket, true});
        EXPECT_EQ(outcome("req-1")->outcome.kind(), AnswerKind::SentKeyPending);
        sim.advance(5s);
        // Same ticket as the slow result before it, so the second landing finds the approval
        // again, long after the 2 s hold.
        land(row.landed(ticket));  // the write really lands later
        EXPECT_EQ(pairing::answer_kind_name(outcome("req-1")->outcome.kind()), pairing::answer_kind_name(row.outcome));
        EXPECT_EQ(outcome("req-1")->outcome.detail(), row.detail);
        EXPECT_TRUE(agent->pair_answers.unlanded.empty());
        // The messages are read here for the first time in the row, so the count covers the answer
        // and whatever the late landing might have added.
        EXPECT_EQ(responses().size(), 1U);  // nothing more to the backend
    }
}

TEST_F(Pairing, TheSeventeenthUnlandedApprovalPushesTheOldestOut) {
    // Seventeen requests each run into their deadline, one after another. The list holds sixteen,
    // so adding req-16 drops req-0 and leaves req-1 at the front.
    for (int i = 0; i < 17; ++i) {
        const std::string id = "req-" + std::to_string(i);
        waiting_request(id, true);
        respond(R{id, true, Role::Guest, false, 3});
        // Exactly the length of the hold, so each request is answered and moved to unlanded before
        // the next one comes.
        sim.advance(2s);
        answer_without_key(*agent, sim.timers().now(), outbox());
    }
    ASSERT_EQ(agent->pair_answers.unlanded.size(), 16U);
    EXPECT_EQ(agent->pair_answers.unlanded.front().request_id, "req-1");
    EXPECT_EQ(logs->count("device keys: the oldest approval waiting for its key's landing forgotten at the bound (its "
                          "outcome stays sent_key_pending)"),
              1U);
    // The ticket of the forgotten one lands: nothing waits on it any more.
    land(added(1));
    // The next oldest has a different ticket, so a landing that matches nothing must not be
    // credited to it.
    EXPECT_EQ(outcome("req-1")->outcome.kind(), AnswerKind::SentKeyPending);
    // A new outcome of an id forgets its unlanded approval.
    record_answer_outcome(*agent, "req-5", AnswerOutcome::of(AnswerKind::NotWaiting));
    // req-5 was among the sixteen, so one fewer remains. Had its approval stayed, a late landing
    // could overwrite the newer NotWaiting.
    EXPECT_EQ(agent->pair_answers.unlanded.size(), 15U);
}

// The backend still waits for the held answer, so it goes at the deadline. With its outcome
// forgotten there is no record to update, so neither a new outcome nor an unlanded approval is
// created.
TEST_F(Pairing, AForgottenHeldOutcomeStillSendsButKeepsNothing) {
    waiting_request("req-1", true);
    respond(R{"req-1", true, Role::Guest, false, 3});
    {
        std::lock_guard lock(agent->status->mutex);
        agent->status->status.pairing.outcomes.forget("req-1");
    }
    sim.advance(2s);
    answer_without_key(*agent, sim.timers().now(), outbox());
    EXPECT_EQ(responses().size(), 1U);
    EXPECT_FALSE(outcome("req-1"));
    EXPECT_TRUE(agent->pair_answers.unlanded.empty());
}

TEST_F(Pairing, TheLandedListIsSettledInOrderAndItsFollowUpsRunOnce) {
    land(LandedChange{LandedChange::Installed{}, 10, false});  // an empty book still runs the follow-ups
    // Both changes are placed in the list before one settle call, to check that a single pass
    // handles them in list order.
    agent->pair_answers.landed = {LandedChange{LandedChange::Installed{}, 11, false},
                                  LandedChange{LandedChange::Installed{}, 12, false}};
    // The decision hangs on ticket 12, the last to be settled. No admission record is made for s1,
    // which leads to the log line below.
    admission.landings[12].decision = LandingEffects::SessionDecision{"s1", Verdict{"signed", std::nullopt}, true, {}};
    // The session is waiting with its offer; the landing is what lets it move on to
    // ready_to_start.
    agent->waiting_offers["s1"] = "v=0";
    settle_landed_key_changes(*agent, outbox());
    // Ticket 10 comes from the earlier land() and was settled there; it must not be settled a
    // second time.
    EXPECT_EQ(admission.settled_tickets, (std::vector<std::uint64_t>{10, 11, 12}));
    // One entry for s1: the session is made ready once although two changes were settled in the
    // pass.
    EXPECT_EQ(agent->ready_to_start, std::vector<std::string>{"s1"});
    EXPECT_EQ(logs->count("device keys: an admitted session has no admission record here; its start goes on with the "
                          "server's word"),
              1U);
}

// The counterpart of a session without a record: here one exists, and the final decision's results
// are copied into it before the session starts.
TEST_F(Pairing, AnAdmittedLandingStoresTheDecisionsTextAndTrustedDeviceInTheRecord) {
    auto decision = LandingEffects::SessionDecision{"s1", Verdict{"signed", std::nullopt}, true, std::string("{}")};
    decision.note = "identity_mismatch";
    decision.trusted_device = trusted::TrustedDevice{"phone", "android", "pair"};
    admission.landings[7].decision = decision;
    // Starts out empty, so the values found in it afterwards come from the decision.
    agent->admission_records["s1"] = AdmissionRecord{};
    agent->waiting_offers["s1"] = "v=0";
    land(LandedChange{LandedChange::Installed{}, 7, false});
    const AdmissionRecord& record = agent->admission_records.at("s1");
    EXPECT_EQ(record.note, std::optional<std::string>("identity_mismatch"));
    EXPECT_EQ(record.trusted_device, decision.trusted_device);
    // The decision's last constructor argument, a text, ends up as the record's key_status.
    EXPECT_EQ(record.key_status, std::optional<std::string>("{}"));
    auto lines = logs->find("halvern_core::agent", "device keys: the key's write landed; the session starts with the final result");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field_text("from_record"), "true");
}

TEST_F(Pairing, ThePanelOpensAndClosesOnlineAndOffline) {
    {
        std::lock_guard lock(agent->status->mutex);
        agent->status->status.connected = true;
        agent->status->status.pairing.panel = PanelState::Open;
        // A retry already scheduled 5 s ahead: asking now replaces it, or the code would be asked
        // for twice.
        agent->status->status.pairing.retry = pairing::CodeRetry{sim.timers().now() + 5s, 2};
        agent->status->status.pairing.retry_refusals = 2;
    }
    command(AgentCommand{AgentCommand::RequestPairing{}});
    EXPECT_EQ(sent_lines(), std::vector<std::string>{"request_pairing"});
    EXPECT_EQ(logs->count("pairing code retry superseded: the panel asks now"), 1U);
    {
        std::lock_guard lock(agent->status->mutex);
        EXPECT_FALSE(agent->status->status.pairing.retry);
        // Dropping the planned retry does not restart the count of refusals; closing the panel
        // does, as checked further down.
        EXPECT_EQ(agent->status->status.pairing.retry_refusals, 2U);  // the open panel keeps counting
        agent->status->status.connected = false;
        agent->status->status.pairing.code = pairing::PairingCode{"123456", 0};
    }
    command(AgentCommand{AgentCommand::CancelPairing{}});
    // Cancelling does not depend on the link: the message is handed over although connected is
    // false.
    EXPECT_EQ(sent_lines(), std::vector<std::string>{"pairing_cancel"});  // also while down
    {
        std::lock_guard lock(agent->status->mutex);
        EXPECT_EQ(agent->status->status.pairing.panel, PanelState::Closed);
        // The code goes with the panel, so a closed panel cannot show one that was cancelled.
        EXPECT_FALSE(agent->status->status.pairing.code);
        EXPECT_EQ(agent->status->status.pairing.retry_refusals, 0U);
    }
    command(AgentCommand{AgentCommand::RequestPairing{}});
    // Opening differs from closing while the link is down: the request is not queued but left for
    // the next connection, which asks because the panel is open.
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(logs->count("owner opened the pairing panel: signaling is down; the code is asked for on the next "
                          "connection"),
              1U);
    // One notice for each of the three commands: open, close and open again, whether online or
    // not.
    EXPECT_EQ(calls->count("panel "), 3U);
}

}  // namespace
}  // namespace halvern::core::agent::testing
