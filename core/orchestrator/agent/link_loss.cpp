#include "core/orchestrator/agent/link_loss.hpp"

#include "base/log/log.hpp"
#include "core/orchestrator/agent/log_targets.hpp"
#include "core/orchestrator/pairing/code_panel.hpp"

namespace halvern::core::agent {

std::string_view panel_name(pairing::PanelState panel) { return pairing::panel_state_name(panel); }

std::string_view kept_link_name(pairing::KeptLink link) { return pairing::kept_link_state_name(link); }

LinkLossReport pairing_on_link_lost(pairing::PairingState& state, base::Instant now, std::uint64_t now_ms) {
    LinkLossReport report;
    report.panel = state.panel;
    report.had_code = state.code.has_value();
    state.code.reset();
    if (state.retry) {
        report.dropped_retry_refusals = state.retry->refusals;
        state.retry.reset();
    }
    if (state.kept) {
        auto& kept = *state.kept;
        if (kept.deadline_ms > now_ms) {
            report.kept = LinkLossReport::Kept{kept.request_id, kept.link, kept.deadline_ms - now_ms};
            kept.link = pairing::KeptLink::Lost;
            kept.since = now;
        } else {
            report.closed = LinkLossReport::Closed{kept.request_id, now_ms - kept.deadline_ms};
            pairing::close_kept_request(state);
        }
    }
    return report;
}

void log_link_loss(const LinkLossReport& report) {
    if (report.dropped_retry_refusals) {
        HLOG_DEBUG(kPairingTarget, "signaling lost: the scheduled pairing code retry gives way to the next connection's request",
                   {"refusals", *report.dropped_retry_refusals});
    }
    const bool open = report.panel == pairing::PanelState::Open;
    if (open || report.had_code) {
        HLOG_INFO(kPairingTarget,
                  std::string("signaling lost: the pairing code died with the connection") +
                      (open ? "; the open panel is sent a new code on the next connection" : ""),
                  {"panel", panel_name(report.panel)}, {"had_code", report.had_code});
    }
    if (report.kept) {
        HLOG_INFO(kPairingTarget,
                  "signaling lost: the pairing request is kept, its answer buttons waiting for the link (the backend "
                  "keeps it for its grace window and re-sends it when this agent is back)",
                  {"request_id", report.kept->request_id}, {"was", kept_link_name(report.kept->was)},
                  {"expires_in_ms", report.kept->expires_in_ms});
    }
    if (report.closed) {
        HLOG_INFO(kPairingTarget, "signaling lost with the pairing request past its deadline: closed",
                  {"request_id", report.closed->request_id}, {"past_ms", report.closed->past_ms});
    }
    if (!report.kept && !report.closed && !report.had_code && !open) {
        HLOG_DEBUG(kPairingTarget, "signaling lost: no pairing state to keep or drop",
                   {"panel", panel_name(report.panel)});
    }
}

}  // namespace halvern::core::agent
