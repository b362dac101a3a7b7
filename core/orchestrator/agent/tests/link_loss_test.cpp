#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "core/orchestrator/agent/link_loss.hpp"

namespace halvern::core::agent {
namespace {

using pairing::KeptLink;
using pairing::PanelState;

constexpr std::string_view kCodeDied = "signaling lost: the pairing code died with the connection";
constexpr std::string_view kCodeDiedOpen =
    "signaling lost: the pairing code died with the connection; the open panel is sent a new code on the next "
    "connection";
constexpr std::string_view kKept =
    "signaling lost: the pairing request is kept, its answer buttons waiting for the link (the backend keeps it for "
    "its grace window and re-sends it when this agent is back)";
constexpr std::string_view kClosed = "signaling lost with the pairing request past its deadline: closed";
constexpr std::string_view kNothing = "signaling lost: no pairing state to keep or drop";
constexpr std::string_view kRetry =
    "signaling lost: the scheduled pairing code retry gives way to the next connection's request";

TEST(LinkLoss, PairingStateAndLines) {
    const base::Instant now = base::Instant{} + std::chrono::hours(5);
    const std::uint64_t now_ms = 1'700'000'000'000;
    struct Case {
        const char* name;
        pairing::PairingState before;
        std::vector<std::string_view> lines;
        bool kept_after;
    };
    pairing::PairingState open_with_code{PanelState::Open, pairing::PairingCode{"123456", now_ms + 60'000},
                                         pairing::CodeRetry{now, 2}, std::nullopt, std::nullopt};
    pairing::PairingState closed_with_code{PanelState::Closed, pairing::PairingCode{"1", 0}, std::nullopt,
                                           std::nullopt, std::nullopt};
    pairing::PairingState kept_ahead{PanelState::Paired, std::nullopt, std::nullopt,
                                     pairing::KeptPairRequest{"r1", KeptLink::Rechecking, std::nullopt, now_ms + 5000},
                                     std::nullopt};
    pairing::PairingState kept_past{PanelState::Closed, std::nullopt, std::nullopt,
                                    pairing::KeptPairRequest{"r2", KeptLink::Live, std::nullopt, now_ms},
                                    std::nullopt};
    pairing::PairingState redeemed{PanelState::Redeemed, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    const Case cases[] = {
        {"open panel with a code and a retry", open_with_code, {kRetry, kCodeDiedOpen}, false},
        {"closed panel with a code", closed_with_code, {kCodeDied}, false},
        {"request still ahead", kept_ahead, {kKept}, true},
        {"request at its deadline", kept_past, {kClosed}, false},
        {"nothing", redeemed, {kNothing}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = c.before;
        log::ScopedCapture capture;
        auto report = pairing_on_link_lost(state, now, now_ms);
        log_link_loss(report);
        EXPECT_FALSE(state.code);
        EXPECT_FALSE(state.retry);
        EXPECT_EQ(state.panel, c.before.panel);
        std::vector<std::string> seen_text;
        for (const auto& r : capture->records()) {
            if (r.target == "halvern_core::pairing") seen_text.push_back(r.message);
        }
        std::vector<std::string> want(c.lines.begin(), c.lines.end());
        EXPECT_EQ(seen_text, want);
        EXPECT_EQ(state.kept.has_value(), c.kept_after);
        if (c.kept_after) {
            EXPECT_EQ(state.kept->link, KeptLink::Lost);
            EXPECT_EQ(state.kept->since, now);
            ASSERT_TRUE(report.kept);
            EXPECT_EQ(report.kept->was, KeptLink::Rechecking);
            EXPECT_EQ(report.kept->expires_in_ms, 5000u);
        }
    }
}

}  // namespace
}  // namespace halvern::core::agent
