#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/log/capture_sink.hpp"
#include "core/orchestrator/pairing/approvals.hpp"
#include "core/orchestrator/pairing/code_panel.hpp"
#include "core/orchestrator/pairing/outcome_book.hpp"

namespace halvern::core::pairing {
namespace {

using namespace std::chrono_literals;
using transport::signaling::OwnerRequestStatus;

const base::Instant t0 = base::Instant{} + 1000s;

TEST(OutcomeBook, SixteenRecordsAndGenerationsThatNeverGoBack) {
    OutcomeBook book;
    for (int i = 0; i < 17; ++i) {
        EXPECT_EQ(book.record("r" + std::to_string(i), AnswerOutcome::of(AnswerKind::Held)), std::uint64_t(i));
    }
    ASSERT_EQ(book.records().size(), 16U);
    EXPECT_EQ(book.records().front().request_id, "r1");  // the 17th pushed the oldest out
    EXPECT_FALSE(book.latest("r0"));

    // A new record of an id replaces the id's old one and takes a fresh generation.
    EXPECT_EQ(book.record("r5", AnswerOutcome::of(AnswerKind::SentAccept, 1)), 17U);
    EXPECT_EQ(book.records().size(), 16U);
    const auto r5 = book.latest("r5");
    ASSERT_TRUE(r5);
    EXPECT_EQ(r5->outcome.kind(), AnswerKind::SentAccept);
    EXPECT_EQ(r5->outcome.detail(), 1);
    EXPECT_EQ(r5->outcome.value, 0x0101);

    // Only the standing generation is updated.
    EXPECT_FALSE(book.update_if_current("r5", 5, AnswerOutcome::of(AnswerKind::SentDecline)));
    EXPECT_EQ(book.update_if_current("r5", 17, AnswerOutcome::of(AnswerKind::SentDecline)), 18U);
    book.forget("r5");
    EXPECT_FALSE(book.update_if_current("r5", 18, AnswerOutcome::of(AnswerKind::SentAccept)));
    // A forget never lowers the counter.
    EXPECT_EQ(book.record("r5", AnswerOutcome::of(AnswerKind::LinkDown)), 19U);
}

TEST(PcAllowApprovals, PressesDeclinesAndTheirTime) {
    log::ScopedCapture logs;
    PcAllowApprovals approvals;
    approvals.remember_pair_answer_on_pc(7, "req-1", true, t0);
    approvals.remember_pair_answer_on_pc(7, "req-2", true, t0 + 10s);  // the later press stays
    ASSERT_EQ(approvals.entries().size(), 1U);
    EXPECT_EQ(approvals.entries().at(7).request_id, "req-2");
    EXPECT_EQ(approvals.entries().at(7).until, t0 + 130s);

    approvals.forget_pc_allow(t0 + 129s);
    EXPECT_EQ(approvals.entries().size(), 1U);
    approvals.forget_pc_allow(t0 + 130s);
    EXPECT_TRUE(approvals.entries().empty());

    approvals.remember_pair_answer_on_pc(7, "req-3", true, t0);
    approvals.remember_pair_answer_on_pc(7, "req-4", false, t0 + 1s);
    EXPECT_TRUE(approvals.entries().empty());
    logs->clear();
    approvals.remember_pair_answer_on_pc(8, "req-5", false, t0 + 1s);  // nothing to cancel: silent
    EXPECT_TRUE(logs->records().empty());
}

TEST(PcAllowApprovals, TheOwnersWordOnAPcAllow) {
    struct Row {
        OwnerRequestStatus state;
        std::optional<std::uint64_t> deadline_ms;
        bool listed;
        bool known_before;
        std::optional<base::Duration> kept_for;  // none: no approval after it
    };
    const std::uint64_t now_ms = 1'700'000'000'000;
    const Row rows[] = {
        {OwnerRequestStatus::Pending, now_ms + 30'000, false, true, 120s},
        {OwnerRequestStatus::Pending, now_ms + 30'500, false, true, 120500ms},
        {OwnerRequestStatus::Pending, std::nullopt, false, true, 90s},
        {OwnerRequestStatus::Pending, now_ms - 1, false, false, 90s},
        {OwnerRequestStatus::Confirmed, std::nullopt, false, false, 120s},  // after a restart
        {OwnerRequestStatus::Confirmed, std::nullopt, true, true, std::nullopt},
        {OwnerRequestStatus::Expired, std::nullopt, false, true, std::nullopt},
        {OwnerRequestStatus::Refused, std::nullopt, false, false, std::nullopt},
    };
    for (const auto& row : rows) {
        log::ScopedCapture logs;
        PcAllowApprovals approvals;
        if (row.known_before) approvals.keep_pc_allow(7, {"req-1", t0 + 5s});
        logs->clear();
        approvals.settle_pc_allow(7, std::nullopt, row.state, row.deadline_ms, now_ms, row.listed, t0);
        const auto wire = transport::signaling::wire_text(row.state);
        ASSERT_EQ(approvals.entries().contains(7), row.kept_for.has_value()) << wire;
        if (row.kept_for) {
            EXPECT_EQ(approvals.entries().at(7).until, t0 + *row.kept_for) << wire;
            EXPECT_EQ(approvals.entries().at(7).request_id, row.known_before ? "req-1" : "") << wire;
        }
        if (!row.known_before && !row.kept_for) {
            EXPECT_TRUE(logs->records().empty()) << wire;
        }
    }
}

TEST(PcAllowApprovals, AtMostSixtyFourPeopleTheEarliestGoes) {
    PcAllowApprovals approvals;
    for (int i = 0; i < 64; ++i) approvals.keep_pc_allow(i, {"r", t0 + std::chrono::seconds(100 + i)});
    approvals.keep_pc_allow(1000, {"r", t0 + 500s});
    EXPECT_EQ(approvals.entries().size(), 64U);
    EXPECT_FALSE(approvals.entries().contains(0));
    EXPECT_TRUE(approvals.entries().contains(1000));
}

TEST(CodePanel, RefusalsBackOffAndClearWithoutAWaitingPanel) {
    log::ScopedCapture logs;
    PairingState state;
    state.panel = PanelState::Open;
    const base::Duration delays[] = {5s, 15s, 60s, 60s};
    for (std::uint32_t i = 0; i < 4; ++i) {
        on_code_refused(state, t0);
        ASSERT_TRUE(state.retry);
        EXPECT_EQ(state.retry->refusals, i + 1);
        EXPECT_EQ(state.retry->due, t0 + delays[i]);
    }
    state.code = PairingCode{"123456", 0};  // a code on screen: not waiting for one
    on_code_refused(state, t0);
    EXPECT_FALSE(state.retry);
    state.code.reset();
    state.panel = PanelState::Closed;
    state.retry = CodeRetry{t0, 3};
    state.retry_refusals = 3;
    on_code_refused(state, t0);
    EXPECT_FALSE(state.retry);
    EXPECT_EQ(state.retry_refusals, 0U);
}

TEST(CodePanel, EnteredAndRedeemedByPanelState) {
    PairingState closed;
    EXPECT_FALSE(on_code_entered(closed, "Анна"));
    EXPECT_EQ(closed.panel, PanelState::Closed);
    EXPECT_FALSE(closed.label);

    PairingState open;
    open.panel = PanelState::Open;
    open.code = PairingCode{"123456", 0};
    EXPECT_TRUE(on_code_entered(open, "Анна"));
    EXPECT_EQ(open.panel, PanelState::Redeemed);
    EXPECT_EQ(open.label, "Анна");
    EXPECT_FALSE(open.code);

    open.code = PairingCode{"654321", 0};
    on_code_redeemed(open, "Борис", 2);  // redeemed never becomes paired
    EXPECT_EQ(open.panel, PanelState::Redeemed);
    EXPECT_EQ(open.label, "Анна");
    EXPECT_FALSE(open.code);

    PairingState waiting;
    waiting.panel = PanelState::Open;
    on_code_redeemed(waiting, "Борис", 2);
    EXPECT_EQ(waiting.panel, PanelState::Paired);
    EXPECT_EQ(waiting.label, "Борис");

    PairingState reopened;
    reopened.panel = PanelState::Open;
    EXPECT_TRUE(pairing_panel_on_connect(reopened, 2));
    EXPECT_FALSE(pairing_panel_on_connect(waiting, 2));
}

TEST(CodePanel, KeptRequestRecheckAndDeadline) {
    log::ScopedCapture logs;
    const std::uint64_t now_ms = 1'700'000'000'000;
    struct Row {
        KeptLink link;
        base::Duration after;        // since the link state last changed
        std::uint64_t deadline_ms;
        bool closed;
    };
    const Row rows[] = {
        {KeptLink::Rechecking, 4900ms, now_ms + 60'000, false},
        {KeptLink::Rechecking, 5000ms, now_ms + 60'000, true},
        {KeptLink::Rechecking, 100ms, now_ms, true},  // past its deadline
        {KeptLink::Lost, 600s, now_ms + 1, false},    // still down: only the deadline closes it
        {KeptLink::Lost, 1s, now_ms, true},
        {KeptLink::Live, 600s, now_ms - 1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(fmt::format("{} {} ms", kept_link_state_name(row.link), base::to_ms(row.after)));
        PairingState state;
        state.kept = KeptPairRequest{"req-1", row.link, t0, row.deadline_ms, std::nullopt};
        state.prompt.emplace().request_id = "req-1";
        const auto closed = expire_pairing_request(state, t0 + row.after, now_ms);
        EXPECT_EQ(!state.kept, row.closed);
        // A closed request leaves no prompt to answer behind it.
        EXPECT_EQ(!state.prompt, row.closed);
        EXPECT_EQ(closed, row.closed ? std::optional<std::string>("req-1") : std::nullopt);
    }
    // The prompt of another request stays.
    PairingState other;
    other.kept = KeptPairRequest{"req-1", KeptLink::Lost, t0, now_ms, std::nullopt};
    other.prompt.emplace().request_id = "req-2";
    EXPECT_EQ(expire_pairing_request(other, t0 + 1s, now_ms), "req-1");
    ASSERT_TRUE(other.prompt);
    EXPECT_EQ(other.prompt->request_id, "req-2");

    PairingState state;
    state.kept = KeptPairRequest{"req-1", KeptLink::Lost, t0, now_ms + 60'000, std::nullopt};
    keep_pair_request(state, t0 + 2s, 3);
    EXPECT_EQ(state.kept->link, KeptLink::Rechecking);
    EXPECT_EQ(state.kept->since, t0 + 2s);
    const auto lines =
        logs->find("halvern_core::pairing", "signaling back: the kept pairing request waits for the backend to re-send it");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].field_text("away_ms"), "2000");
}

}  // namespace
}  // namespace halvern::core::pairing
