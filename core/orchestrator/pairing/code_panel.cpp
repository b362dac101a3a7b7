#include "core/orchestrator/pairing/code_panel.hpp"

#include <fmt/core.h>

#include "base/log/log.hpp"

namespace halvern::core::pairing {

namespace {

constexpr std::string_view kPairingTarget = "halvern_core::pairing";

}  // namespace

std::string_view panel_state_name(PanelState panel) {
    switch (panel) {
        case PanelState::Closed: return "closed";
        case PanelState::Open: return "open";
        case PanelState::Redeemed: return "redeemed";
        case PanelState::Paired: return "paired";
    }
    return "closed";
}

std::string_view kept_link_state_name(KeptLink link) {
    switch (link) {
        case KeptLink::Live: return "live";
        case KeptLink::Lost: return "lost";
        case KeptLink::Rechecking: return "rechecking";
    }
    return "live";
}

base::Duration code_retry_delay(std::uint32_t refusals) {
    if (refusals <= 1) return std::chrono::milliseconds(5000);
    if (refusals == 2) return std::chrono::milliseconds(15000);
    return std::chrono::milliseconds(60000);
}

void on_code_refused(PairingState& state, base::Instant now) {
    if (state.panel == PanelState::Open && !state.code) {
        const std::uint32_t before = state.retry_refusals;
        const std::uint32_t refusals = before == UINT32_MAX ? before : before + 1;
        state.retry_refusals = refusals;
        const base::Duration delay = code_retry_delay(refusals);
        state.retry = CodeRetry{now + delay, refusals};
        HLOG_INFO(kPairingTarget,
                  "pairing code refused: the backend's budget of codes is spent (rate_limited); the open panel waits "
                  "and the code is asked for again",
                  {"refusals", refusals}, {"delay_ms", base::to_ms(delay)});
        return;
    }
    HLOG_INFO(kPairingTarget, "pairing code refused (rate_limited) with no panel waiting for one: not asked again",
              {"panel", panel_state_name(state.panel)}, {"has_code", state.code.has_value()});
    state.retry.reset();
    state.retry_refusals = 0;
}

bool on_code_entered(PairingState& state, std::string label) {
    if (state.panel != PanelState::Open) {
        HLOG_DEBUG(kPairingTarget, "pairing request with the pairing panel not open: the panel is left as it is",
                   {"panel", panel_state_name(state.panel)});
        return false;
    }
    const bool had_code = state.code.has_value();
    state.code.reset();
    HLOG_INFO(kPairingTarget,
              fmt::format("pairing panel: {} entered the code; it is spent and taken off screen, the panel closes and "
                          "the confirmation prompt takes over",
                          label),
              {"had_code", had_code});
    state.panel = PanelState::Redeemed;
    state.label = std::move(label);
    return true;
}

void on_code_redeemed(PairingState& state, std::string label, std::size_t bindings) {
    const bool had_code = state.code.has_value();
    state.code.reset();
    if (state.panel == PanelState::Open) {
        HLOG_INFO(kPairingTarget,
                  fmt::format("pairing panel: paired with {}; the spent code is taken off screen", label),
                  {"had_code", had_code}, {"bindings", static_cast<std::uint64_t>(bindings)});
        state.panel = PanelState::Paired;
        state.label = std::move(label);
        return;
    }
    HLOG_DEBUG(kPairingTarget, "binding added with the pairing panel not open: the panel is left as it is",
               {"panel", panel_state_name(state.panel)}, {"had_code", had_code},
               {"bindings", static_cast<std::uint64_t>(bindings)});
}

bool pairing_panel_on_connect(const PairingState& state, std::uint64_t link) {
    const bool wants = state.panel == PanelState::Open;
    HLOG_DEBUG(kPairingTarget,
               fmt::format("pairing panel on connect: {}",
                           wants ? "open, asking for a new code (the old one died with the old connection)"
                                 : "no code to ask for"),
               {"link", link}, {"panel", panel_state_name(state.panel)}, {"wants", wants});
    return wants;
}

void keep_pair_request(PairingState& state, base::Instant now, std::uint64_t link) {
    if (!state.kept) return;
    KeptPairRequest& kept = *state.kept;
    if (kept.link == KeptLink::Lost) {
        const std::uint64_t away = kept.since ? base::whole_ms(now - *kept.since) : 0;
        kept.link = KeptLink::Rechecking;
        kept.since = now;
        HLOG_DEBUG(kPairingTarget, "signaling back: the kept pairing request waits for the backend to re-send it",
                   {"link", link}, {"request_id", kept.request_id}, {"away_ms", away},
                   {"recheck_ms", static_cast<std::uint64_t>(kRecheck.count())});
        return;
    }
    HLOG_DEBUG(kPairingTarget,
               "signaling connected with a pairing request that was not kept across a break; left as it is",
               {"link", link}, {"request_id", kept.request_id}, {"at", kept_link_state_name(kept.link)});
}

void close_kept_request(PairingState& state) {
    if (!state.kept) return;
    if (state.prompt && state.prompt->request_id == state.kept->request_id) state.prompt.reset();
    state.kept.reset();
}

std::optional<std::string> expire_pairing_request(PairingState& state, base::Instant now, std::uint64_t now_ms) {
    if (!state.kept || state.kept->link == KeptLink::Live) return std::nullopt;
    const KeptPairRequest& kept = *state.kept;
    const std::uint64_t waited = kept.since ? base::whole_ms(now - *kept.since) : 0;
    std::string_view why;
    if (now_ms >= kept.deadline_ms) {
        HLOG_INFO(kPairingTarget,
                  "pairing request past its deadline with the link not back: closed, as the backend's timeout "
                  "would have",
                  {"request_id", kept.request_id}, {"at", kept_link_state_name(kept.link)}, {"waited_ms", waited});
        why = "expired";
    } else if (kept.link == KeptLink::Rechecking && waited >= static_cast<std::uint64_t>(kRecheck.count())) {
        HLOG_INFO(kPairingTarget,
                  "pairing request not re-sent after the reconnect: the backend no longer has it (it restarted, or "
                  "this agent was away longer than its grace window); closed",
                  {"request_id", kept.request_id}, {"waited_ms", waited}, {"expires_in_ms", kept.deadline_ms - now_ms});
        why = "not re-sent";
    } else {
        return std::nullopt;
    }
    HLOG_TRACE(kPairingTarget, "pairing request closed by the tick", {"why", why});
    std::string closed = kept.request_id;
    close_kept_request(state);
    return closed;
}

}  // namespace halvern::core::pairing
