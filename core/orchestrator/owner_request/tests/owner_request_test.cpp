#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "core/orchestrator/owner_request/owner_request.hpp"

#include <fmt/core.h>

namespace halvern::core::owner_request {
namespace {

using transport::signaling::AgentToServer;
constexpr std::uint64_t kT0 = 1'700'000'000'000;

TEST(AskOwnerRequest, OneInFlightASecondAskShowsBusy) {
    log::ScopedCapture logs;
    OwnerRequestState state;
    record_owner_request_outcome(state, OwnerRequestKind::MakeOwner, 7, std::nullopt, OwnerRequestOutcome::Failed, kT0);
    const auto sent = ask_owner_request(state, OwnerRequestKind::MakeOwner, 7, kT0 + 1);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->as<AgentToServer::OwnerRequest>().telegram_user_id, 7);
    EXPECT_TRUE(state.rows.empty());  // the person's old outcome went with the new request
    ASSERT_TRUE(state.in_flight);
    EXPECT_EQ(state.in_flight->stage, OwnerRequestStage::Asked);

    EXPECT_FALSE(ask_owner_request(state, OwnerRequestKind::UnbindOwner, 9, kT0 + 2));
    ASSERT_EQ(state.rows.size(), 1U);
    EXPECT_EQ(state.rows[0].telegram_user_id, 9);
    EXPECT_EQ(state.rows[0].outcome, OwnerRequestOutcome::Busy);
    EXPECT_EQ(state.rows[0].until, kT0 + 2 + 8'000);
    EXPECT_EQ(state.in_flight->telegram_user_id, 7);  // the first is untouched

    // Two outcomes in a row for one person: only the newer stays.
    record_owner_request_outcome(state, OwnerRequestKind::UnbindOwner, 9, std::nullopt, OwnerRequestOutcome::Declined,
                                 kT0 + 3);
    ASSERT_EQ(state.rows.size(), 1U);
    EXPECT_EQ(state.rows[0].outcome, OwnerRequestOutcome::Declined);
}

TEST(OwnerRequestTick, LimitsByStageLinkAndRoles) {
    using K = OwnerRequestKind;
    using S = OwnerRequestStage;
    using O = OwnerRequestOutcome;
    using transport::signaling::Role;
    struct Row {
        K kind;
        S stage;
        std::optional<std::uint64_t> expires_at;  // relative to kT0
        std::uint64_t waited;
        bool connected;
        std::vector<BoundPerson> bound;
        bool ends;
        std::optional<O> outcome;
    };
    const std::vector<BoundPerson> guest = {{7, Role::Guest, {}, {}}};
    const std::vector<BoundPerson> owner = {{7, Role::Owner, {}, {}}};
    const Row rows[] = {
        {K::MakeOwner, S::Asked, std::nullopt, 14'999, true, {}, false, std::nullopt},
        {K::MakeOwner, S::Asked, std::nullopt, 15'000, true, {}, true, O::Failed},
        {K::MakeOwner, S::Asked, std::nullopt, 60'000, false, {}, false, std::nullopt},  // the link is down
        {K::MakeOwner, S::Pending, std::nullopt, 900'000, true, {}, false, std::nullopt},
        {K::MakeOwner, S::Pending, 0, 90'000, false, {}, false, std::nullopt},
        {K::MakeOwner, S::Pending, 0, 90'001, false, {}, true, O::Expired},
        {K::MakeOwner, S::Cancelling, std::nullopt, 15'000, true, {}, true, std::nullopt},
        {K::MakeOwner, S::Cancelling, 0, 90'001, false, {}, true, O::Expired},
        {K::MakeOwner, S::Rechecking, std::nullopt, 4'999, true, owner, false, std::nullopt},
        {K::MakeOwner, S::Rechecking, std::nullopt, 5'000, true, owner, true, O::Confirmed},
        {K::MakeOwner, S::Rechecking, std::nullopt, 5'000, true, guest, true, std::nullopt},
        {K::MakeOwner, S::Rechecking, std::nullopt, 5'000, true, {}, true, std::nullopt},
        {K::UnbindOwner, S::Rechecking, std::nullopt, 5'000, true, owner, true, std::nullopt},
        {K::UnbindOwner, S::Rechecking, std::nullopt, 5'000, true, {}, true, O::Confirmed},
        {K::PcAllow, S::Rechecking, std::nullopt, 5'000, true, guest, true, O::Confirmed},
        {K::PcAllow, S::Rechecking, std::nullopt, 60'000, false, {}, false, std::nullopt},
    };
    for (const auto& row : rows) {
        OwnerRequestState state;
        state.in_flight = OwnerRequestInFlight{.expires_at = row.expires_at ? std::optional(kT0 + *row.expires_at)
                                                                            : std::nullopt,
                                               .telegram_user_id = 7,
                                               .since = kT0,
                                               .kind = row.kind,
                                               .stage = row.stage};
        owner_request_tick(state, kT0 + row.waited, row.connected, row.bound);
        const auto what = fmt::format("{} {} {}", transport::signaling::wire_text(row.kind), stage_name(row.stage),
                                      row.waited);
        EXPECT_EQ(!state.in_flight, row.ends) << what;
        ASSERT_EQ(state.rows.size(), row.outcome ? 1U : 0U) << what;
        if (row.outcome) {
            EXPECT_EQ(outcome_name(state.rows[0].outcome), outcome_name(*row.outcome)) << what;
            EXPECT_EQ(state.rows[0].kind, row.kind) << what;
        }
    }
}

TEST(OwnerRequestTick, RowsLiveEightSecondsAndASlowLinkCountsFromTheStage) {
    log::ScopedCapture logs;
    OwnerRequestState state;
    record_owner_request_outcome(state, OwnerRequestKind::MakeOwner, 1, std::nullopt, OwnerRequestOutcome::Confirmed,
                                 kT0);
    record_owner_request_outcome(state, OwnerRequestKind::MakeOwner, 2, std::nullopt, OwnerRequestOutcome::Busy,
                                 kT0 + 1'000);
    owner_request_tick(state, kT0 + 7'999, false, {});
    EXPECT_EQ(state.rows.size(), 2U);
    owner_request_tick(state, kT0 + 8'000, false, {});
    ASSERT_EQ(state.rows.size(), 1U);
    EXPECT_EQ(state.rows[0].telegram_user_id, 2);
    const auto gone =
        logs->find("halvern_core::owner_request", "owner request: outcomes shown long enough; their rows are back to normal");
    ASSERT_EQ(gone.size(), 1U);
    EXPECT_EQ(gone[0].field_text("gone"), "1");
    EXPECT_EQ(gone[0].field_text("left"), "1");

    // Asked 20 s before the link came up: the first tick with the link up fails it.
    ASSERT_TRUE(ask_owner_request(state, OwnerRequestKind::MakeOwner, 3, kT0));
    owner_request_tick(state, kT0 + 20'000, false, {});
    EXPECT_TRUE(state.in_flight);
    owner_request_tick(state, kT0 + 20'001, true, {});
    EXPECT_FALSE(state.in_flight);
    EXPECT_EQ(state.rows.back().outcome, OwnerRequestOutcome::Failed);
}

TEST(MsSince, AheadIsZero) {
    const auto now = std::chrono::system_clock::now();
    EXPECT_EQ(ms_since(now + std::chrono::seconds(5), now), 0U);
    EXPECT_EQ(ms_since(now - std::chrono::milliseconds(1500), now), 1500U);
}

}  // namespace
}  // namespace halvern::core::owner_request
