#include "app/src/window/home/agent_reads.hpp"

#include <algorithm>

#include "app/src/owner/guest_toast/guest_toast.hpp"
#include "base/time.hpp"
#include "core/orchestrator/agent/status.hpp"

namespace halvern::app::home {

AgentBindings bindings_of(const core::agent::AgentStatus& status) {
    AgentBindings out;
    out.heard = status.connected;
    for (const auto& p : status.bound) {
        transport::signaling::BindingInfo b;
        b.telegram_user_id = p.telegram_user_id;
        b.first_name = p.first_name;
        b.username = p.username;
        b.role = p.role;
        out.list.push_back(std::move(b));
    }
    return out;
}

AgentBindings agent_bindings(core::agent::AgentControl& control) {
    std::lock_guard lock(control.status->mutex);
    return bindings_of(control.status->status);
}

namespace {

namespace pairing = core::pairing;

std::string_view allow_gives_text(pairing::AllowGives g) {
    switch (g) {
        case pairing::AllowGives::Connects: return "connects";
        case pairing::AllowGives::Added: return "added";
        case pairing::AllowGives::NoKey: return "no_key";
        case pairing::AllowGives::Session: return "session";
        case pairing::AllowGives::OtherPerson: return "other_person";
        case pairing::AllowGives::ListClosed: return "list_closed";
        case pairing::AllowGives::ListedWaiting: return "listed_waiting";
    }
    return "connects";
}

std::string device_line_text(pairing::DeviceLine line, bool again) {
    switch (line) {
        case pairing::DeviceLine::None: return "none";
        case pairing::DeviceLine::Trusted: return again ? "again" : "trusted";
        case pairing::DeviceLine::Unconfirmed: return again ? "unconfirmed_again" : "unconfirmed";
        case pairing::DeviceLine::NoKey: return "no_key";
        case pairing::DeviceLine::NotTrusted: return "not_trusted";
        case pairing::DeviceLine::Added: return "added";
        case pairing::DeviceLine::ListedWaiting: return "listed_waiting";
        case pairing::DeviceLine::OtherPerson: return "other_person";
        case pairing::DeviceLine::ListFull: return "list_full";
        case pairing::DeviceLine::ListUnavailable: return "list_unavailable";
    }
    return "none";
}

std::string link_text(pairing::KeptLink link) {
    switch (link) {
        case pairing::KeptLink::Live: return "live";
        case pairing::KeptLink::Lost: return "lost";
        case pairing::KeptLink::Rechecking: return "rechecking";
    }
    return "live";
}

}  // namespace

std::optional<PendingPairRecord> pending_pair_of(const core::agent::AgentStatus& status) {
    const auto& p = status.pairing;
    if (!p.prompt || p.prompt->request_id.empty()) return std::nullopt;
    const auto& prompt = *p.prompt;
    PendingPairRecord r;
    r.request_id = prompt.request_id;
    r.telegram_user_id = prompt.telegram_user_id.value_or(0);
    r.first_name = prompt.first_name;
    r.username = prompt.username;
    r.via_pc_allow = prompt.via_pc_allow;
    const bool kept = p.kept && p.kept->request_id == prompt.request_id;
    if (kept) {
        r.expires_at = static_cast<std::int64_t>(p.kept->deadline_ms);
        r.link = link_text(p.kept->link);
    }
    // The device record counts only for this request.
    if (prompt.line.request_id == prompt.request_id) {
        const auto& line = prompt.line;
        PendingDevice d;
        d.kind = guest_toast::platform_entry(line.kind.value_or(""), line.platform.value_or("")).kind;
        d.platform = line.platform;
        d.key_state = line.key_state;
        d.removed_here_at = line.removed_here_at;
        d.allow_gives = std::string(allow_gives_text(line.reading.gives));
        d.owner_here = line.reading.owner_here;
        d.shown = line.sequence;
        if (line.reading.role == pairing::PairRole::Owner) d.role = "owner";
        if (line.reading.role == pairing::PairRole::Guest) d.role = "guest";
        d.needs_owner_step = line.reading.needs_owner_step;
        d.device_line = device_line_text(line.reading.device, line.reading.again);
        r.asks_role = line.reading.ask_role;
        r.device = std::move(d);
    } else {
        r.asks_role = kept && p.kept->has_owner == false;
    }
    return r;
}

void owner_request_tick(core::agent::AgentControl& control, std::int64_t now_ms) {
    core::agent::owner_request_tick(*control.status, base::non_negative_ms(now_ms));
}

}  // namespace halvern::app::home
