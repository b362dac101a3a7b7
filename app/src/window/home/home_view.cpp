#include "app/src/window/home/home_view.hpp"

#include <algorithm>
#include <chrono>

#include "app/src/window/home/journal_view.hpp"
#include "app/src/window/home/qr.hpp"
#include "base/overload.hpp"

namespace halvern::app::home {

namespace {

using access_cache::AccessSource;
using core::owner_request::OwnerRequestKind;
using core::owner_request::OwnerRequestStage;

std::string_view kind_text(OwnerRequestKind k) {
    switch (k) {
        case OwnerRequestKind::MakeOwner: return "make_owner";
        case OwnerRequestKind::UnbindOwner: return "unbind_owner";
        case OwnerRequestKind::PcAllow: return "pc_allow";
    }
    return "make_owner";
}

std::string_view stage_text(OwnerRequestStage s) {
    switch (s) {
        case OwnerRequestStage::Asked: return "asked";
        case OwnerRequestStage::Pending: return "pending";
        case OwnerRequestStage::Cancelling: return "cancelling";
        case OwnerRequestStage::Rechecking: return "rechecking";
    }
    return "asked";
}

std::optional<OwnerView> owner_view_for(const core::owner_request::OwnerRequestState& state, std::int64_t person) {
    if (state.in_flight && state.in_flight->telegram_user_id == person) {
        return OwnerView{std::string(kind_text(state.in_flight->kind)), std::string(stage_text(state.in_flight->stage)),
                         state.in_flight->stage != OwnerRequestStage::Asked, std::nullopt,
                         state.in_flight->expires_at};
    }
    for (auto it = state.rows.rbegin(); it != state.rows.rend(); ++it) {
        if (it->telegram_user_id == person) {
            return OwnerView{std::string(kind_text(it->kind)), "ended", false,
                             std::string(core::owner_request::outcome_name(it->outcome)), std::nullopt};
        }
    }
    return std::nullopt;
}

std::optional<std::string> refusal_kind(const std::optional<core::agent::Refusal>& r) {
    if (!r) return std::nullopt;
    return std::visit(base::Overload{[](const core::agent::Refusal::Replaced&) { return std::string("replaced"); },
                                     [](const core::agent::Refusal::Fatal& f) {
                                         if (f.code == "device_blocked") return std::string("blocked");
                                         if (f.code == "protocol_unsupported") return std::string("outdated");
                                         return std::string("fatal");
                                     }},
                      r->v);
}

AccessEntry entry_of(const access_cache::CachedBinding& c) {
    return AccessEntry{c.telegram_user_id, c.first_name, c.username, c.role, c.party_only, c.parties, std::nullopt};
}

// The person of the pc_allow request in flight, else of the newest finished one.
std::optional<std::int64_t> held_person(const core::owner_request::OwnerRequestState& owner) {
    if (owner.in_flight && owner.in_flight->kind == OwnerRequestKind::PcAllow) return owner.in_flight->telegram_user_id;
    for (auto it = owner.rows.rbegin(); it != owner.rows.rend(); ++it) {
        if (it->kind == OwnerRequestKind::PcAllow) return it->telegram_user_id;
    }
    return std::nullopt;
}

HomeRows rows_of(const HomeSnapshot& snap, const HomeView& view) {
    const auto& settings = snap.settings;
    HomeRows rows;
    rows.driver = "checking";
    rows.driver_read = "NotYet";
    if (snap.driver.check_failed) {
        rows.driver = "unknown";
        rows.driver_read = "Failed";
    } else if (snap.driver.state) {
        rows.driver_read = std::string(fakerinput_setup::driver_state_name(*snap.driver.state));
        if (fakerinput_setup::device_answers(*snap.driver.state)) {
            rows.driver = "installed";
        } else if (*snap.driver.state == fakerinput_setup::DriverState::Broken) {
            rows.driver = "broken";
        } else {
            rows.driver = snap.input_not_reaching ? "needed" : "not_installed";
        }
    }
    rows.game = settings.game_only ? (settings.game ? "on" : "no_game") : (settings.game ? "off" : "choose");
    if (settings.game) rows.game_name = core::config::game_label(*settings.game);
    rows.helper_update = snap.helper_update;
    rows.new_device_id = core::config::device_id_replaced(settings);
    rows.offer = core::config::autostart_offer_state(settings);
    rows.autostart_due = rows.offer == core::config::AutostartOffer::Pending && !settings.autostart;
    if (view.source == AccessSource::Unknown) {
        rows.zone = snap.refusal ? "refused" : "loading";
    } else if (!view.access.empty() || !snap.sessions.empty()) {
        rows.zone = rows.autostart_due ? "autostart" : "card";
    } else {
        rows.zone = "steps";
    }
    rows.steps = snap.pending ? "request" : "start";
    return rows;
}

}  // namespace

HomeView home_view(const HomeSnapshot& snap, base::Instant now) {
    HomeView view;
    view.offline = tray_status::link_view(snap.link, snap.connected, snap.refusal.has_value(), now).offline;
    view.refusal = refusal_kind(snap.refusal);
    if (!snap.paused) {
        std::optional<base::Instant> earliest;
        for (const auto& row : snap.sessions) {
            if (row.connected_since && (!earliest || *row.connected_since < *earliest)) earliest = row.connected_since;
        }
        if (earliest) {
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *earliest).count();
            view.live_for = duration_text(snap.english, static_cast<std::uint64_t>(std::max<std::int64_t>(secs, 0)));
        }
    }
    if (snap.code && snap.settings.bot_username && snap.settings.miniapp_short_name) {
        view.deep_link = pairing_deep_link(*snap.settings.bot_username, *snap.settings.miniapp_short_name, *snap.code);
    }

    if (snap.bindings.heard) {
        view.source = AccessSource::Server;
        for (const auto& b : snap.bindings.list) view.access.push_back(entry_of(access_cache::cached_from(b)));
    } else if (snap.cached && !snap.new_device) {
        view.source = AccessSource::Cache;
        for (const auto& c : *snap.cached) view.access.push_back(entry_of(c));
    } else if (snap.new_device) {
        view.source = AccessSource::NewDevice;
    }
    for (auto& entry : view.access) entry.owner_request = owner_view_for(snap.owner, entry.id);

    if (auto held = held_person(snap.owner)) {
        bool listed = std::any_of(view.access.begin(), view.access.end(), [&](const AccessEntry& e) { return e.id == *held; });
        if (!listed) view.held = HeldPair{*held, owner_view_for(snap.owner, *held)};
    }
    view.rows = rows_of(snap, view);
    return view;
}

}  // namespace halvern::app::home
