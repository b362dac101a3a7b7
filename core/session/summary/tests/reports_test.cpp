#include "core/session/summary/reports.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/log/capture_sink.hpp"

namespace halvern::core::summary {
namespace {

using namespace std::chrono_literals;
namespace signaling = transport::signaling;
const base::Instant t0 = base::Instant{} + 1000s;

struct Reports : ::testing::Test {
    std::shared_ptr<SummaryState> state = std::make_shared<SummaryState>("s1", t0);
    std::pair<base::rt::Sender<signaling::AgentToServer>, base::rt::Receiver<signaling::AgentToServer>> outbox =
        base::rt::unbounded_channel<signaling::AgentToServer>();
    SessionReports reports{"s1", state, outbox.first};
    int reads = 0;

    std::function<ReportReading()> reading(std::uint64_t duration_ms) {
        return [this, duration_ms] {
            ++reads;
            ReportReading r;
            r.stats.duration_ms = duration_ms;
            r.facts.duration_ms = duration_ms;
            return r;
        };
    }
    signaling::AgentToServer::SessionStats next() {
        auto m = outbox.second.try_recv();
        EXPECT_TRUE(m.has_value());
        return std::get<signaling::AgentToServer::SessionStats>(m->v);
    }
};

TEST_F(Reports, EachReportCarriesTheBlockAndNoneFollowsTheFinal) {
    state->note_episode(t0 + 1s, EpisodeKind::PathChange, std::nullopt);
    EXPECT_EQ(reports.build_session_summary(t0 + 2s, false, reading(2000)), SessionReports::Made::queued);
    auto first = next();
    EXPECT_EQ(first.session_id, "s1");
    EXPECT_FALSE(first.final);
    EXPECT_EQ(first.stats.duration_ms, 2000u);
    ASSERT_TRUE(first.stats.summary);
    ASSERT_TRUE(first.stats.summary->episodes);
    EXPECT_EQ(first.stats.summary->episodes->size(), 1u);

    EXPECT_EQ(reports.build_session_summary(t0 + 9s, true, reading(9000)), SessionReports::Made::queued);
    EXPECT_TRUE(next().final);
    EXPECT_TRUE(reports.final_made());
    // Neither a periodic nor a second final report after the final one, and
    // nothing is read for them.
    EXPECT_EQ(reports.build_session_summary(t0 + 10s, false, reading(10000)), SessionReports::Made::after_final);
    EXPECT_EQ(reports.build_session_summary(t0 + 10s, true, reading(10000)), SessionReports::Made::after_final);
    EXPECT_EQ(reads, 2);
    EXPECT_FALSE(outbox.second.try_recv().has_value());
}

TEST_F(Reports, ABlockThatFailsTheContractLeavesTheReportWithoutIt) {
    log::ScopedCapture logs;
    state->record_access(std::string(49, 'x'), signaling::ProfileSource::Server, std::nullopt);
    EXPECT_EQ(reports.build_session_summary(t0 + 1s, true, reading(1000)), SessionReports::Made::queued);
    auto final_report = next();
    EXPECT_TRUE(final_report.final);
    EXPECT_FALSE(final_report.stats.summary);
    EXPECT_EQ(logs->count("session summary: none in the final report"), 1u);
}

TEST_F(Reports, AFinalReportWithNoWayToTheBackendStillCountsAsMade) {
    outbox.second.close();
    EXPECT_EQ(reports.build_session_summary(t0 + 1s, true, reading(1000)), SessionReports::Made::not_queued);
    EXPECT_EQ(reports.build_session_summary(t0 + 2s, true, reading(2000)), SessionReports::Made::after_final);
}

TEST_F(Reports, ConcurrentMakersMakeOneFinalReport) {
    std::vector<std::thread> makers;
    std::atomic<int> finals{0};
    for (int i = 0; i < 8; ++i) {
        makers.emplace_back([&] {
            if (reports.build_session_summary(t0 + 1s, true, reading(1000)) == SessionReports::Made::queued) ++finals;
        });
    }
    for (auto& t : makers) t.join();
    EXPECT_EQ(finals.load(), 1);
    (void)next();
    EXPECT_FALSE(outbox.second.try_recv().has_value());
}

}  // namespace
}  // namespace halvern::core::summary
