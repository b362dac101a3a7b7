#include "core/orchestrator/agent/end_detail.hpp"

#include <fmt/core.h>

#include "base/log/log.hpp"
#include "core/orchestrator/agent/log_targets.hpp"

namespace halvern::core::agent {

namespace {

bool contract_text(std::string_view text) {
    if (text.empty() || text.size() > 32) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

void check_text(std::optional<std::string>& field, std::string_view name, std::vector<std::string_view>& dropped) {
    if (field && !contract_text(*field)) {
        field.reset();
        dropped.push_back(name);
    }
}

std::string shown(const std::optional<std::string>& text) { return text ? *text : std::string("-"); }
std::string shown(const std::optional<AdmissionMode>& mode) {
    if (!mode) return "-";
    return *mode == AdmissionMode::Strict ? "strict" : "observe";
}

std::string dropped_text(const std::vector<std::string_view>& dropped) {
    std::string out;
    for (auto name : dropped) {
        if (!out.empty()) out += ",";
        out += name;
    }
    return out;
}

void warn_dropped(std::string_view session, const std::vector<std::string_view>& dropped) {
    if (dropped.empty()) return;
    HLOG_WARN(kAgentTarget, "session_end detail: fields the contract would refuse left out", {"session", session},
              {"dropped", dropped_text(dropped)});
}

}  // namespace

CheckedDetail check_end_detail(SessionEndDetail detail) {
    CheckedDetail out;
    check_text(detail.ended_detail, "ended_detail", out.dropped);
    check_text(detail.stage, "stage", out.dropped);
    check_text(detail.verdict, "verdict", out.dropped);
    check_text(detail.pair_local_kind, "pair_local_kind", out.dropped);
    check_text(detail.pair_remote_kind, "pair_remote_kind", out.dropped);
    check_text(detail.relay_transport, "relay_transport", out.dropped);
    if (detail.dtls_after_ice_ms && *detail.dtls_after_ice_ms > kMaxDtlsAfterIceMs) {
        detail.dtls_after_ice_ms.reset();
        out.dropped.push_back("dtls_after_ice_ms");
    }
    // The mode is one of the two wire values, always within the contract.
    out.detail = std::move(detail);
    return out;
}

bool end_detail_empty(const SessionEndDetail& d) {
    return !d.ended_detail && !d.stage && !d.verdict && !d.dtls_after_ice_ms && !d.pair_local_kind &&
           !d.pair_remote_kind && !d.relay_transport && !d.key_mode;
}

std::optional<SessionEndDetail> session_end_detail(std::string_view session, const PeerPathVerdict& path,
                                                   std::optional<std::string> ended_detail,
                                                   std::optional<AdmissionMode> key_mode) {
    SessionEndDetail record;
    record.ended_detail = std::move(ended_detail);
    record.stage = std::string(peer_stage_text(path.stage));
    record.verdict = path.verdict;
    record.dtls_after_ice_ms = path.dtls_after_ice_ms;
    record.pair_local_kind = path.pair_local_kind;
    record.pair_remote_kind = path.pair_remote_kind;
    record.relay_transport = path.relay_transport;
    record.key_mode = key_mode;
    auto checked = check_end_detail(std::move(record));
    warn_dropped(session, checked.dropped);
    const SessionEndDetail& d = checked.detail;
    HLOG_DEBUG(kAgentTarget, "session_end detail", {"session", session}, {"ended_detail", shown(d.ended_detail)},
               {"stage", shown(d.stage)}, {"verdict", shown(d.verdict)},
               {"dtls_after_ice_ms", d.dtls_after_ice_ms ? fmt::format("{}", *d.dtls_after_ice_ms) : "-"},
               {"pair_local_kind", shown(d.pair_local_kind)}, {"pair_remote_kind", shown(d.pair_remote_kind)},
               {"relay_transport", shown(d.relay_transport)}, {"key_mode", shown(d.key_mode)});
    if (end_detail_empty(d)) return std::nullopt;
    return std::move(checked.detail);
}

std::optional<SessionEndDetail> refusal_end_detail(std::string_view session, std::optional<std::string> ended_detail,
                                                   std::optional<AdmissionMode> key_mode) {
    SessionEndDetail record;
    record.ended_detail = std::move(ended_detail);
    record.key_mode = key_mode;
    auto checked = check_end_detail(std::move(record));
    warn_dropped(session, checked.dropped);
    HLOG_DEBUG(kAgentTarget, "session_end detail: a refusal before the peer", {"session", session},
               {"ended_detail", shown(checked.detail.ended_detail)}, {"key_mode", shown(checked.detail.key_mode)});
    if (end_detail_empty(checked.detail)) return std::nullopt;
    return std::move(checked.detail);
}

}  // namespace halvern::core::agent
