#include "core/state/records/journal/end_reason.hpp"

#include <utility>

namespace halvern::core::journal {

namespace {

constexpr std::pair<std::string_view, EndingKind> kReasons[] = {
    {"agent_ended", EndingKind::Normal},
    {"viewer_left", EndingKind::Normal},
    {"superseded", EndingKind::Normal},
    {"signed_out", EndingKind::Normal},
    {"viewer_ended", EndingKind::Normal},
    {"viewer_retry", EndingKind::Normal},
    {"server_ended", EndingKind::Normal},
    {"viewer_closed", EndingKind::Normal},
    {"viewer_cancelled", EndingKind::Normal},
    {"viewer_render_reconnect", EndingKind::Normal},
    {"kill_switch", EndingKind::Pc},
    {"ended_on_pc", EndingKind::Pc},
    {"paused_on_pc", EndingKind::Pc},
    {"busy", EndingKind::Pc},
    {"owner_ended", EndingKind::Owner},
    {"unbound", EndingKind::Revoked},
    {"blocked", EndingKind::Revoked},
    {"key_revoked", EndingKind::Revoked},
    {"key_unknown", EndingKind::Revoked},
    {"nonce_stale", EndingKind::Revoked},
    {"key_required", EndingKind::Revoked},
    {"admit_refused", EndingKind::Revoked},
    {"key_unconfirmed", EndingKind::Revoked},
    {"ice_failed", EndingKind::Lost},
    {"ice_timeout", EndingKind::Lost},
    {"peer_closed", EndingKind::Lost},
    {"server_shutdown", EndingKind::Lost},
    {"ice_restart_failed", EndingKind::Lost},
    {"agent_disconnected", EndingKind::Lost},
    {"viewer_disconnected", EndingKind::Lost},
    {"viewer_media_stalled", EndingKind::Lost},
    {"viewer_signaling_lost", EndingKind::Lost},
    {"viewer_signaling_error", EndingKind::Lost},
    {"viewer_connect_timeout", EndingKind::Lost},
    {"peer_error", EndingKind::Failed},
    {"capture_lost", EndingKind::Failed},
    {"proof_invalid", EndingKind::Failed},
    {"capture_error", EndingKind::Failed},
    {"encoder_error", EndingKind::Failed},
    {"internal_error", EndingKind::Failed},
    {"unknown_session", EndingKind::Failed},
    {"key_list_damaged", EndingKind::Failed},
    {"no_session_request", EndingKind::Failed},
    {"fingerprint_changed", EndingKind::Failed},
    {"viewer_start_failed", EndingKind::Failed},
    {"viewer_render_stalled", EndingKind::Failed},
    {"viewer_pipeline_stalled", EndingKind::Failed},
    {"viewer_agent_unresponsive", EndingKind::Failed},
    {"app_closed", EndingKind::AppClosed},
};

}  // namespace

std::optional<EndingKind> parse_end_reason(std::string_view reason) {
    for (const auto& [text, kind] : kReasons) {
        if (text == reason) return kind;
    }
    return std::nullopt;
}

std::string_view ending_label(EndingKind kind) {
    switch (kind) {
        case EndingKind::Normal: return "-";
        case EndingKind::Pc: return "pc";
        case EndingKind::Owner: return "owner";
        case EndingKind::Revoked: return "revoked";
        case EndingKind::Lost: return "lost";
        case EndingKind::Failed: return "failed";
        case EndingKind::AppClosed: return "app_closed";
    }
    return "-";
}

std::string_view reason_label(std::string_view reason) {
    auto kind = parse_end_reason(reason);
    return kind ? ending_label(*kind) : "-";
}

std::optional<std::string_view> platform_kind(std::string_view p) {
    if (p == "ios") return "iphone";
    if (p == "android" || p == "android_x") return "android";
    if (p == "macos") return "mac";
    if (p == "tdesktop" || p == "unigram") return "desktop";
    if (p == "browser" || (p.size() >= 3 && p.starts_with("web"))) return "browser";
    return std::nullopt;
}

std::string_view platform_kind_label(std::string_view platform) { return platform_kind(platform).value_or("-"); }

}  // namespace halvern::core::journal
