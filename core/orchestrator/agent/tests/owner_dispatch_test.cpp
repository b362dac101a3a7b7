// The backend's word on the owner request in flight, and the party
// statements' refusals.

#include <gtest/gtest.h>

#include "core/orchestrator/agent/dispatch.hpp"
#include "core/orchestrator/agent/tests/agent_fixture.hpp"
#include "core/orchestrator/owner_request/owner_request.hpp"

namespace halvern::core::agent::testing {
namespace {

namespace sig = transport::signaling;
using sig::OwnerRequestKind;
using sig::OwnerRequestReason;
using sig::OwnerRequestStatus;
using sig::ServerToAgent;
using owner_request::OwnerRequestOutcome;
using owner_request::OwnerRequestStage;

class OwnerDispatch : public AgentFixture {
protected:
    void dispatch(ServerToAgent message) { sim.run(dispatch_server_message(*agent, outbox(), std::move(message))); }
    static ServerToAgent state(OwnerRequestStatus s, std::optional<OwnerRequestReason> reason = std::nullopt,
                               OwnerRequestKind kind = OwnerRequestKind::MakeOwner,
                               std::optional<std::string> id = "o1", std::optional<std::string> first_name = std::nullopt) {
        return ServerToAgent{ServerToAgent::OwnerRequestState{std::move(id), kind, 7, s, 9'000'000, reason, std::nullopt,
                                                              std::move(first_name)}};
    }
    owner_request::OwnerRequestState owner() {
        std::lock_guard lock(agent->status->mutex);
        return agent->status->status.owner_request;
    }
    void in_flight(OwnerRequestStage stage, std::optional<std::string> id = "o1",
                   OwnerRequestKind kind = OwnerRequestKind::MakeOwner) {
        std::lock_guard lock(agent->status->mutex);
        owner_request::OwnerRequestInFlight slot;
        slot.request_id = std::move(id);
        slot.kind = kind;
        slot.telegram_user_id = 7;
        slot.stage = stage;
        agent->status->status.owner_request.in_flight = slot;
    }
};

TEST_F(OwnerDispatch, APendingStateFillsTheSlot) {
    dispatch(state(OwnerRequestStatus::Pending));
    auto o = owner();
    ASSERT_TRUE(o.in_flight.has_value());
    EXPECT_EQ(o.in_flight->stage, OwnerRequestStage::Pending);
    EXPECT_EQ(o.in_flight->expires_at, 9'000'000u);
    auto line = logs->find(log::Level::Info, "owner request pending: waiting for the owner's answer in Telegram");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("was"), "-");

    // Pending again while its cancel is on the way: the stage stays.
    in_flight(OwnerRequestStage::Cancelling);
    dispatch(state(OwnerRequestStatus::Pending));
    EXPECT_EQ(owner().in_flight->stage, OwnerRequestStage::Cancelling);
}

TEST_F(OwnerDispatch, AFinalStateLeavesTheRowItsOutcomeSays) {
    struct Row {
        const char* name;
        OwnerRequestStatus state;
        std::optional<OwnerRequestReason> reason;
        std::optional<OwnerRequestOutcome> row;
    };
    const Row rows[] = {
        {"confirmed", OwnerRequestStatus::Confirmed, std::nullopt, OwnerRequestOutcome::Confirmed},
        {"applied: the roles say it", OwnerRequestStatus::Applied, std::nullopt, std::nullopt},
        {"cancelled as the target left", OwnerRequestStatus::Cancelled, OwnerRequestReason::TargetLeft, std::nullopt},
        {"cancelled", OwnerRequestStatus::Cancelled, OwnerRequestReason::ByPc, OwnerRequestOutcome::Cancelled},
        {"refused busy", OwnerRequestStatus::Refused, OwnerRequestReason::Busy, OwnerRequestOutcome::Busy},
        {"refused not owner", OwnerRequestStatus::Refused, OwnerRequestReason::NotOwner, OwnerRequestOutcome::Failed},
        {"expired", OwnerRequestStatus::Expired, std::nullopt, OwnerRequestOutcome::Expired},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        build();
        in_flight(OwnerRequestStage::Pending);
        {
            // An older row of the person goes either way.
            std::lock_guard lock(agent->status->mutex);
            owner_request::record_owner_request_outcome(agent->status->status.owner_request, OwnerRequestKind::MakeOwner,
                                                        7, std::nullopt, OwnerRequestOutcome::Declined, 0);
        }
        dispatch(state(row.state, row.reason));
        auto o = owner();
        EXPECT_FALSE(o.in_flight.has_value());
        if (row.row) {
            ASSERT_EQ(o.rows.size(), 1u);
            EXPECT_EQ(o.rows[0].outcome, *row.row);
            EXPECT_EQ(o.rows[0].until, static_cast<std::uint64_t>(sim.clock().wall_unix_ms()) + 8'000u);
        } else {
            EXPECT_TRUE(o.rows.empty());
        }
    }
}

TEST_F(OwnerDispatch, OnlyAMatchingRequestEmptiesTheSlot) {
    // Another request id never matches, whatever the kind and person.
    in_flight(OwnerRequestStage::Pending, "o2");
    dispatch(state(OwnerRequestStatus::Declined));
    EXPECT_TRUE(owner().in_flight.has_value());
    EXPECT_EQ(logs->count("owner request: an outcome for a request not in flight here (settled while away, or another "
                          "one); shown on its row all the same"),
              1u);
    ASSERT_EQ(owner().rows.size(), 1u);
    // Without an id on one side, kind and person decide.
    in_flight(OwnerRequestStage::Pending, std::nullopt);
    dispatch(state(OwnerRequestStatus::Declined));
    EXPECT_FALSE(owner().in_flight.has_value());
}

TEST_F(OwnerDispatch, APcAllowNamingNobodyTakesTheHeldPairingsNamesAndTellsTheAdmission) {
    {
        std::lock_guard lock(agent->status->mutex);
        agent->status->status.owner_request.pc_allow_names =
            owner_request::PcAllowNames{7, owner_request::PersonNames{"Anna", "anna_k"}};
    }
    dispatch(state(OwnerRequestStatus::Pending, std::nullopt, OwnerRequestKind::PcAllow, "pa1"));
    auto o = owner();
    ASSERT_TRUE(o.in_flight.has_value());
    ASSERT_TRUE(o.in_flight->names.has_value());
    EXPECT_EQ(o.in_flight->names->first_name, "Anna");
    EXPECT_EQ(calls->count("pc_allow_check pa1 7 pending"), 1u);
    // The approval on this PC is kept until the owner's deadline and its grace.
    ASSERT_EQ(agent->pair_answers.approvals.entries().count(7), 1u);
}

TEST_F(OwnerDispatch, APartyRefusalIsAnsweredOnlyWhereTheConnectionTakesPartyMessages) {
    admission.party_answer = PartyAck{"party-1", sig::PartyOp::Join, sig::PartyResult::Signer};
    dispatch(ServerToAgent{ServerToAgent::PartyJoin{sig::JsonDocument{}}});
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(logs->count("party: answer not sent (this connection takes no party messages)"), 1u);
    agent->keys.takes_party_messages = true;
    dispatch(ServerToAgent{ServerToAgent::PartyLeave{"party-1"}});
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind(), "party_ack");
    // Taken: nothing goes now.
    admission.party_answer.reset();
    dispatch(ServerToAgent{ServerToAgent::PartyLeave{"party-1"}});
    EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace halvern::core::agent::testing
