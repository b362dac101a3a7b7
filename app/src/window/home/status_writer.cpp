/*
 * Turns a finished snapshot and the view decided from it into one JSON object, taking no locks and
 * reading no other state. write_home_status writes the outer object and hands the nested parts to
 * the helpers, which all append to the same writer, so the order of the calls is the order of the
 * keys. Names of people go through the sanitizing or label functions on their way out, and party
 * ids are written only when they pass valid_id_text.
 */
#include "app/src/window/home/status_writer.hpp"

#include "app/src/window/home/journal_view.hpp"
#include "base/base64.hpp"
#include "base/json/writer.hpp"
#include "core/state/agent_text/person.hpp"
#include "core/state/text/sanitize.hpp"

namespace halvern::app::home {

namespace {

namespace json = base::json;

std::string_view panel_text(core::pairing::PanelState p) {
    switch (p) {
        case core::pairing::PanelState::Closed: return "closed";
        case core::pairing::PanelState::Open: return "open";
        case core::pairing::PanelState::Redeemed: return "redeemed";
        case core::pairing::PanelState::Paired: return "paired";
    }
    // Reached only by a value outside the four enumerators; it reads as a closed panel.
    return "closed";
}

// Writes its own key as well as the value, so callers must be inside an open object and must not
// write the key first. Without a request the value is null, not an empty object.
void write_owner_view(json::Writer& w, const std::optional<OwnerView>& v) {
    w.key("owner_request");
    if (!v) {
        w.null();
        return;
    }
    w.begin_object();
    w.member("kind", v->kind);
    w.member("stage", v->stage);
    w.member("owner_asked", v->owner_asked);
    if (v->expires_at) {
        w.member("expires_at", *v->expires_at);
    } else {
        w.key("expires_at").null();
    }
    w.member("outcome", v->outcome);
    w.end_object();
}

// 22 characters of unpadded base64url decoding to 16 bytes, canonical.
bool valid_id_text(std::string_view id) {
    if (id.size() != 22) return false;
    auto bytes = base::base64url_decode(id);
    // 22 characters carry 132 bits and 16 bytes only 128, so four bits are spare. Encoding the
    // bytes again and comparing refuses a text whose spare bits are not zero, which leaves one
    // accepted spelling for each id.
    return bytes && bytes->size() == 16 && base::base64url_encode(*bytes) == id;
}

// Writes only the value; the caller has written the key. What is known of the device lands in two
// places: kind and platform inside the nested "device" object, the rest beside it in the outer
// one.
void write_pending(json::Writer& w, const PendingPairRecord& p, bool at_role_question) {
    w.begin_object();
    w.member("request_id", p.request_id);
    w.member("display_name", core::agent_text::format_person_label(p.telegram_user_id, p.first_name, p.username).text);
    w.member("first_name", core::text::sanitize_name(p.first_name));
    w.member("username", core::text::sanitize_username(p.username));
    w.member("telegram_user_id", p.telegram_user_id);
    w.member("expires_at", p.expires_at);
    w.member("asks_role", p.asks_role);
    w.member("step", at_role_question ? "role" : "consent");
    w.member("link", p.link);
    w.key("device");
    if (p.device) {
        w.begin_object();
        w.member("kind", p.device->kind);
        w.member("platform", p.device->platform);
        w.end_object();
        const auto& d = *p.device;
        w.member("key_state", d.key_state);
        // Left out when there is no value, as is "role" below, whereas a missing device is written
        // as null. A reader has to tell an absent key from a null one here.
        if (d.removed_here_at) w.member("removed_here_at", *d.removed_here_at);
        w.member("via_pc_allow", p.via_pc_allow);
        w.member("allow_gives", d.allow_gives);
        // Derived from allow_gives: "connects" and "added" give true, any other word false.
        w.member("allow_connects", d.allow_gives == "connects" || d.allow_gives == "added");
        w.member("owner_here", d.owner_here);
        w.member("shown", d.shown);
        if (d.role) w.member("role", *d.role);
        w.member("needs_owner_step", d.needs_owner_step);
        w.member("device_line", d.device_line);
    } else {
        // Without a device the keys from key_state to device_line, via_pc_allow among them, are
        // not written at all.
        w.null();
    }
    w.end_object();
}

void write_binding(json::Writer& w, const AccessEntry& e) {
    w.begin_object();
    w.member("telegram_user_id", e.id);
    w.member("username", core::text::sanitize_username(e.username));
    w.member("first_name", core::text::sanitize_name(e.first_name));
    w.key("role");
    // The casts to void give both branches of the conditional one type and drop the writer's
    // result; the same form is used for "via" and the code's expiry.
    e.role ? (void)w.string(*e.role == transport::signaling::Role::Owner ? "owner" : "guest") : (void)w.null();
    write_owner_view(w, e.owner_request);
    w.key("via");
    e.party_only ? (void)w.string("party") : (void)w.null();
    w.key("parties").begin_array();
    for (const auto& p : e.parties) {
        // An id of another form is skipped without a trace, so the array can be shorter than
        // e.parties.
        if (valid_id_text(p)) w.string(p);
    }
    w.end_array();
    w.end_object();
}

// Most values come from the view's rows, but game_for_guests and the journal entry are taken from
// the snapshot. "journal_last" is written even without an entry, then as null.
void write_rows(json::Writer& w, const HomeSnapshot& snap, const HomeRows& rows, std::int64_t now_ms) {
    w.key("home").begin_object();
    w.member("driver", rows.driver);
    w.member("game", rows.game);
    w.member("game_name", rows.game_name);
    w.member("game_helper_update", rows.helper_update);
    w.member("new_device_id", rows.new_device_id);
    w.member("game_for_guests", snap.settings.game_only_for_guests);
    w.member("autostart_card", rows.autostart_due);
    w.member("zone", rows.zone);
    w.member("steps", rows.steps);
    w.key("journal_last");
    if (snap.journal_last) {
        write_journal_entry_view(w, *snap.journal_last, snap.journal_live, snap.english, now_ms);
    } else {
        w.null();
    }
    w.end_object();
}

}  // namespace

std::string write_home_status(const HomeSnapshot& snap, const HomeView& view, const std::optional<std::string>& qr_svg,
                              std::int64_t now_ms) {
    const auto& settings = snap.settings;
    json::Writer w;
    w.begin_object();
    w.member("connected", snap.connected);
    w.member("offline", view.offline);
    w.member("refusal", view.refusal);
    w.member("paused", snap.paused);
    w.member("pairing_code", snap.code);
    w.member("pairing_panel", panel_text(snap.panel));
    w.key("pairing_expires_at");
    snap.code_expires ? (void)w.u64(*snap.code_expires) : (void)w.null();
    w.member("deep_link", view.deep_link);
    w.member("qr_svg", qr_svg);
    w.key("pending_pair");
    if (snap.pending) {
        write_pending(w, *snap.pending, snap.pending_at_role_question);
    } else {
        w.null();
    }
    w.member("device_name", settings.name);
    w.member("server_url", settings.server_url);
    w.member("device_id", settings.device_id);
    w.member("autostart", settings.autostart);
    w.key("bindings").begin_array();
    for (const auto& e : view.access) write_binding(w, e);
    w.end_array();
    // The rows above are the view's chosen list, while this flag is the snapshot's own. It lets a
    // reader tell an empty list that was heard from one not heard yet.
    w.member("bindings_known", snap.bindings.heard);
    w.member("access", access_cache::access_source_text(view.source));
    w.member("owner_request_busy", snap.owner.in_flight.has_value());
    w.key("held_pair");
    if (view.held) {
        w.begin_object();
        w.member("telegram_user_id", view.held->id);
        // The request's person is known by id only.
        w.key("username").null();
        w.key("first_name").null();
        write_owner_view(w, view.held->owner_request);
        w.end_object();
    } else {
        w.null();
    }
    w.key("sessions").begin_array();
    for (const auto& s : snap.sessions) {
        w.begin_object();
        w.member("session_id", s.session_id);
        w.member("telegram_user_id", s.telegram_user_id);
        w.member("username", core::text::sanitize_username(s.username));
        w.member("display_name", core::agent_text::person_display_name(s.telegram_user_id, s.first_name, s.username).text);
        // Here "connected" is the session's receiving flag, unlike the key of the same name at the
        // top, which is the agent's.
        w.member("connected", s.receiving);
        w.end_object();
    }
    w.end_array();
    w.member("live_for", view.live_for);
    write_rows(w, snap, view.rows, now_ms);
    w.member("trusted_rev", snap.trusted_rev);
    w.end_object();
    return w.take();
}

}  // namespace halvern::app::home
