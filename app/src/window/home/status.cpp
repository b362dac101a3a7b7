#include "app/src/window/home/status.hpp"

#include "app/src/window/home/trusted_source.hpp"

#include <fmt/format.h>

#include <atomic>

#include "app/src/ground/access_cache/access_cache.hpp"
#include "app/src/ground/capture_guard/capture_guard.hpp"
#include "app/src/ground/window_state/window_state.hpp"
#include "app/src/helper/fakerinput_setup/state/driver_state.hpp"
#include "app/src/helper/game_helper/handle.hpp"
#include "app/src/owner/pair_prompt/prompt.hpp"
#include "app/src/owner/tray_status/link.hpp"
#include "app/src/window/home/agent_reads.hpp"
#include "app/src/window/home/journal_view.hpp"
#include "app/src/window/home/qr.hpp"
#include "base/base64.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "core/state/agent_text/person.hpp"
#include "core/state/config/autostart_offer.hpp"
#include "core/state/records/journal/end_reason.hpp"
#include "core/state/text/sanitize.hpp"

namespace halvern::app::home {

namespace agent = core::agent;
namespace json = base::json;
using access_cache::AccessSource;
using commands::Answer;
using commands::CallInputs;
using core::owner_request::OwnerRequestKind;
using core::owner_request::OwnerRequestStage;

namespace {

constexpr std::string_view kAppTarget = "halvern_app_lib";
constexpr std::string_view kHome = "halvern_app_lib::home";

std::atomic<bool> unknown_lang_said{false};
std::atomic<bool> qr_failure_said{false};

void opt_string(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    v ? (void)w.string(*v) : (void)w.null();
}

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

std::string_view panel_text(core::pairing::PanelState p) {
    switch (p) {
        case core::pairing::PanelState::Closed: return "closed";
        case core::pairing::PanelState::Open: return "open";
        case core::pairing::PanelState::Redeemed: return "redeemed";
        case core::pairing::PanelState::Paired: return "paired";
    }
    return "closed";
}

// A person's owner request view: in flight, or the newest finished one.
struct OwnerView {
    std::string kind;
    std::string stage;
    bool owner_asked = false;
    std::optional<std::string> outcome;
    std::optional<std::uint64_t> expires_at;
};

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
    opt_string(w, "outcome", v->outcome);
    w.end_object();
}

// 22 characters of unpadded base64url decoding to 16 bytes, canonical.
bool valid_id_text(std::string_view id) {
    if (id.size() != 22) return false;
    auto bytes = base::base64url_decode(id);
    return bytes && bytes->size() == 16 && base::base64url_encode(*bytes) == id;
}

struct Snapshot {
    bool connected = false;
    bool paused = false;
    bool input_not_reaching = false;
    std::optional<agent::Refusal> refusal;
    std::optional<std::string> code;
    core::pairing::PanelState panel = core::pairing::PanelState::Closed;
    std::optional<std::uint64_t> code_expires;
    std::optional<PendingPairRecord> pending;
    AgentBindings bindings;
    core::owner_request::OwnerRequestState owner;
    std::vector<agent::LiveSessionRow> sessions;
};

std::optional<std::string> refusal_kind(const std::optional<agent::Refusal>& r) {
    if (!r) return std::nullopt;
    return std::visit(base::Overload{[](const agent::Refusal::Replaced&) { return std::string("replaced"); },
                                     [](const agent::Refusal::Fatal& f) {
                                         if (f.code == "device_blocked") return std::string("blocked");
                                         if (f.code == "protocol_unsupported") return std::string("outdated");
                                         return std::string("fatal");
                                     }},
                      r->v);
}

struct Entry {
    std::int64_t id = 0;
    std::optional<std::string> first_name;
    std::optional<std::string> username;
    std::optional<transport::signaling::Role> role;
    bool party_only = false;
    std::vector<std::string> parties;
};

std::string_view source_sentence(AccessSource s) {
    switch (s) {
        case AccessSource::Server: return "the server's list, heard this run";
        case AccessSource::Cache: return "the list the server sent last time (access-cache.json), until it answers this run";
        case AccessSource::NewDevice:
            return "a new device (config.json written at this launch): nobody can have access yet, no need to wait for "
                   "the server";
        case AccessSource::Unknown: break;
    }
    return "nothing known yet: no answer from the server this run and no cache (a build before it, or no list ever "
           "heard) — the loader";
}

std::string zone_sentence(std::string_view zone, AccessSource source) {
    if (zone == "loading") return "who has access is not known yet (no server answer, no cache, not a new device)";
    if (zone == "refused") return "who has access is not known, and the backend refuses this agent";
    if (zone == "steps") {
        if (source == AccessSource::Cache) return "nobody has access, as the server said last time";
        if (source == AccessSource::NewDevice) return "nobody has access: a new device";
        return "nobody has access, as the server says";
    }
    if (zone == "autostart") return "the first pairing was made: «Запускать вместе с Windows?» waits for its answer";
    return source == AccessSource::Cache ? "someone has access, as the server said last time" : "someone has access";
}

std::string from_text(bool logged, const std::string& v) { return logged ? v : std::string("-"); }

Answer get_status(CallInputs& in) {
    HLV_TRY(control, in.state<agent::AgentControl>("control"));
    HLV_TRY(locale, in.state<desktop::LocaleState>("locale"));
    HLV_TRY(link, in.state<tray_status::SharedLink>("link"));
    HLV_TRY(prompt, in.state<pair_prompt::PairPrompt>("prompt"));
    HLV_TRY(journal, in.state<core::journal::Journal>("journal"));
    HLV_TRY(home_log, in.state<HomeLog>("homeLog"));
    HLV_TRY(cache, in.state<access_cache::AccessCache>("accessCache"));
    HLV_TRY(capture, in.state<capture_guard::CaptureGuard>("capture"));
    HLV_TRY(lang, in.opt_text("lang"));

    // 1. language
    bool english = english_for(lang, locale->locale);
    if (lang && *lang != "ru" && *lang != "en" && !unknown_lang_said.exchange(true)) {
        HLOG_DEBUG(kAppTarget, "window asked for status in a language this build does not know", {"lang", *lang},
                   {"fallback", locale->locale == i18n::Locale::En ? "en" : "ru"});
    }
    const base::Clock& clock = *capture->clock;
    std::int64_t now_ms = std::max<std::int64_t>(clock.wall_unix_ms(), 0);
    base::Instant now = clock.now();

    // 2., 3.
    owner_request_tick(*control, now_ms);
    Snapshot snap;
    {
        std::lock_guard lock(control->status->mutex);
        const auto& s = control->status->status;
        snap.connected = s.connected;
        snap.paused = s.paused;
        snap.input_not_reaching = s.input_not_reaching;
        snap.refusal = s.refusal;
        snap.panel = s.pairing.panel;
        if (s.pairing.code) {
            snap.code = s.pairing.code->code;
            snap.code_expires = s.pairing.code->expires_at_ms;
        }
        snap.pending = pending_pair_of(s);
        snap.bindings = bindings_of(s);
        snap.owner = s.owner_request;
        snap.sessions = s.live_sessions;
    }
    std::optional<std::string> live_for;
    if (!snap.paused) {
        std::optional<base::Instant> earliest;
        for (const auto& row : snap.sessions) {
            if (row.connected_since && (!earliest || *row.connected_since < *earliest)) earliest = row.connected_since;
        }
        if (earliest) {
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *earliest).count();
            live_for = duration_text(english, static_cast<std::uint64_t>(std::max<std::int64_t>(secs, 0)));
        }
    }

    // 4. the access list and its source
    std::vector<Entry> access;
    AccessSource source = AccessSource::Unknown;
    if (snap.bindings.heard) {
        source = AccessSource::Server;
        for (const auto& b : snap.bindings.list) {
            auto c = access_cache::cached_from(b);
            access.push_back({c.telegram_user_id, c.first_name, c.username, c.role, c.party_only, c.parties});
        }
    } else if (cache->cached && !cache->new_device) {
        source = AccessSource::Cache;
        for (const auto& c : *cache->cached) {
            access.push_back({c.telegram_user_id, c.first_name, c.username, c.role, c.party_only, c.parties});
        }
    } else if (cache->new_device) {
        source = AccessSource::NewDevice;
    }
    {
        std::lock_guard lock(cache->mutex);
        if (cache->window_source != source) {
            std::string from = cache->window_source ? std::string(access_cache::access_source_text(*cache->window_source))
                                                    : std::string("-");
            HLOG_DEBUG(kAppTarget, fmt::format("window's access list: {}", source_sentence(source)), {"from", from},
                       {"to", access_cache::access_source_text(source)}, {"bindings", access.size()});
            cache->window_source = source;
        }
    }

    // 5. the pairing shield
    bool shield = !(snap.panel == core::pairing::PanelState::Closed && !snap.code);
    capture_guard::look_pairing_shield(*capture, in.app(), shield, "the window's status",
                                       capture_guard::shell_post(in.app()));

    // 6. the link
    bool offline = tray_status::record_link_state(*link, snap.connected, snap.refusal.has_value(), now, "window").offline;

    // 7. the pending request's step
    bool role_step = snap.pending && pair_prompt::pair_request_is_current(*prompt, snap.pending->request_id);

    // 9. a held pairing
    bool has_held = false;
    std::int64_t held = 0;
    if (snap.owner.in_flight && snap.owner.in_flight->kind == OwnerRequestKind::PcAllow) {
        has_held = true;
        held = snap.owner.in_flight->telegram_user_id;
    } else {
        for (auto it = snap.owner.rows.rbegin(); it != snap.owner.rows.rend(); ++it) {
            if (it->kind == OwnerRequestKind::PcAllow) {
                has_held = true;
                held = it->telegram_user_id;
                break;
            }
        }
    }
    for (const auto& e : access) {
        if (has_held && e.id == held) has_held = false;
    }

    // 10. settings
    core::config::Config settings;
    {
        std::lock_guard lock(control->settings->mutex);
        settings = control->settings->settings.config;
    }
    auto offer = core::config::autostart_offer_state(settings);
    std::optional<std::string> game_name;
    if (settings.game) game_name = core::config::game_label(*settings.game);

    // 11. the home rows; the helper's update flag comes with the game
    // helper.
    const bool driver_check_failed = fakerinput_setup::status_check_failed().load();
    const auto driver_state = fakerinput_setup::last_driver_state();
    std::string driver = "checking";
    std::string driver_read = "NotYet";
    if (driver_check_failed) {
        driver = "unknown";
        driver_read = "Failed";
    } else if (driver_state) {
        driver_read = std::string(fakerinput_setup::driver_state_name(*driver_state));
        if (fakerinput_setup::device_answers(*driver_state)) {
            driver = "installed";
        } else if (*driver_state == fakerinput_setup::DriverState::Broken) {
            driver = "broken";
        } else {
            driver = snap.input_not_reaching ? "needed" : "not_installed";
        }
    }
    std::string game = settings.game_only ? (settings.game ? "on" : "no_game") : (settings.game ? "off" : "choose");
    // The game helper's refresh asks for the update while the helper is on,
    // its record matches and it is outdated.
    bool helper_update = false;
    if (auto helper = in.app() ? in.app()->state<game_helper::GameHelperHandle>() : nullptr) {
        helper_update = helper->update_asked.load();
    }
    bool autostart_due = offer == core::config::AutostartOffer::Pending && !settings.autostart;
    std::string zone;
    if (source == AccessSource::Unknown) {
        zone = snap.refusal ? "refused" : "loading";
    } else if (!access.empty() || !snap.sessions.empty()) {
        zone = autostart_due ? "autostart" : "card";
    } else {
        zone = "steps";
    }
    std::string steps = snap.pending ? "request" : "start";

    std::optional<core::journal::Entry> last;
    bool last_live = false;
    {
        auto held_journal = journal->lock();
        const auto& js = held_journal.state();
        auto latest = [&](auto begin, auto end, auto get) {
            for (auto it = begin; it != end; ++it) {
                const core::journal::Entry& e = get(*it);
                if (!last || e.at >= last->at) last = e;
            }
        };
        if (!js.open_sessions.empty()) {
            last_live = true;
            latest(js.open_sessions.begin(), js.open_sessions.end(),
                   [](const core::journal::OpenSessionEntry& o) -> const core::journal::Entry& { return o.entry; });
        } else {
            latest(js.entries.begin(), js.entries.end(),
                   [](const core::journal::Entry& e) -> const core::journal::Entry& { return e; });
        }
    }

    // 12. the decision lines
    {
        std::lock_guard lock(home_log->mutex);
        HomeLog& h = *home_log;
        bool first = !h.logged;
        if (first || h.driver != driver) {
            HLOG_DEBUG(kHome, "main view: the driver row", {"from", from_text(!first, h.driver)}, {"to", driver},
                       {"install_supported", true}, {"read", driver_read}, {"input_not_reaching", snap.input_not_reaching});
        }
        if (first || h.game != game) {
            HLOG_DEBUG(kHome, "main view: the game-only row", {"from", from_text(!first, h.game)}, {"to", game},
                       {"game_only", settings.game_only}, {"for_guests", settings.game_only_for_guests},
                       {"game", game_name.value_or("-")});
        }
        if (first || h.helper_update != helper_update) {
            HLOG_DEBUG(kHome,
                       std::string("main view: the game helper's update line ") +
                           (helper_update ? "is shown under the game-only row (the helper is on and outdated), with "
                                            "«Обновить»"
                                          : "is not shown (the helper is up to date, off, or not installed as the "
                                            "settings want)"),
                       {"shown", helper_update}, {"game", game}, {"zone", zone});
        }
        if (first || h.autostart_due != autostart_due) {
            HLOG_DEBUG(kHome,
                       std::string("main view: the autostart question ") +
                           (autostart_due ? "is due (offered at the first pairing, not answered, autostart off)"
                                          : "is not due"),
                       {"due", autostart_due}, {"offer", core::config::autostart_offer_text(offer)},
                       {"autostart", settings.autostart});
        }
        if (first || h.zone != zone) {
            HLOG_DEBUG(kHome, fmt::format("main view: the zone under the hero: {}", zone_sentence(zone, source)),
                       {"from", from_text(!first, h.zone)}, {"to", zone},
                       {"access", access_cache::access_source_text(source)}, {"bindings", access.size()},
                       {"sessions", snap.sessions.size()}, {"refused", snap.refusal.has_value()},
                       {"autostart_due", autostart_due});
        }
        if (first || h.steps != steps) {
            HLOG_DEBUG(kHome,
                       std::string("main view: the pairing steps: ") +
                           (steps == "request"
                                ? "a request waits in its window: steps 1 and 2 done, step 3 now (its row brings the "
                                  "request window forward), «Начать привязку» disabled in place"
                                : "no request waits: step 1 now, «Начать привязку» lime"),
                       {"from", from_text(!first, h.steps)}, {"to", steps}, {"pairing_request", snap.pending.has_value()},
                       {"zone", zone});
        }
        std::optional<std::string> entry_id = last ? std::optional<std::string>(last->id) : std::nullopt;
        if (first || h.journal_entry != entry_id || h.journal_live != last_live) {
            HLOG_DEBUG(kHome, "main view: the journal row's entry", {"entry", entry_id.value_or("-")},
                       {"kind", last ? std::string(core::journal::entry_kind_text(last->kind)) : std::string("-")},
                       {"live", last_live});
        }
        h.logged = true;
        h.driver = driver;
        h.game = game;
        h.helper_update = helper_update;
        h.autostart_due = autostart_due;
        h.zone = zone;
        h.steps = steps;
        h.journal_entry = entry_id;
        h.journal_live = last_live;
    }

    // 13. the deep link and its QR code
    std::optional<std::string> deep_link;
    std::optional<std::string> qr;
    {
        std::optional<std::string> code;
        {
            std::lock_guard lock(control->status->mutex);
            const auto& p = control->status->status.pairing;
            if (p.code) code = p.code->code;
        }
        if (code && settings.bot_username && settings.miniapp_short_name) {
            deep_link = pairing_deep_link(*settings.bot_username, *settings.miniapp_short_name, *code);
            auto drawn = qr_svg_data_url(*deep_link);
            if (drawn) {
                qr = std::move(*drawn);
            } else if (!qr_failure_said.exchange(true)) {
                HLOG_WARN(kAppTarget, fmt::format("pairing QR code could not be rendered: {}", drawn.error().display()));
            }
        }
    }

    // 14. the trusted-devices revision
    std::uint64_t trusted_rev = 0;
    if (in.app() && in.app()->state<TrustedViewFeed>()) {
        trusted_rev = current_trusted_view(*in.app())->rev;
    } else if (auto view = control->trusted_view.get()) {
        trusted_rev = view->version;
    }
    if (control->live) trusted_rev += agent::read_live_register(*control->live).generation;

    // 15. the answer
    json::Writer w;
    w.begin_object();
    w.member("connected", snap.connected);
    w.member("offline", offline);
    opt_string(w, "refusal", refusal_kind(snap.refusal));
    w.member("paused", snap.paused);
    opt_string(w, "pairing_code", snap.code);
    w.member("pairing_panel", panel_text(snap.panel));
    w.key("pairing_expires_at");
    snap.code_expires ? (void)w.u64(*snap.code_expires) : (void)w.null();
    opt_string(w, "deep_link", deep_link);
    opt_string(w, "qr_svg", qr);
    w.key("pending_pair");
    if (snap.pending) {
        const auto& p = *snap.pending;
        w.begin_object();
        w.member("request_id", p.request_id);
        w.member("display_name", core::agent_text::format_person_label(p.telegram_user_id, p.first_name, p.username).text);
        opt_string(w, "first_name", core::text::sanitize_name(p.first_name));
        opt_string(w, "username", core::text::sanitize_username(p.username));
        w.member("telegram_user_id", p.telegram_user_id);
        w.member("expires_at", p.expires_at);
        w.member("asks_role", p.asks_role);
        w.member("step", role_step ? "role" : "consent");
        w.member("link", p.link);
        w.key("device");
        if (p.device) {
            w.begin_object();
            opt_string(w, "kind", p.device->kind);
            opt_string(w, "platform", p.device->platform);
            w.end_object();
            const auto& d = *p.device;
            w.member("key_state", d.key_state);
            if (d.removed_here_at) w.member("removed_here_at", *d.removed_here_at);
            w.member("via_pc_allow", p.via_pc_allow);
            w.member("allow_gives", d.allow_gives);
            w.member("allow_connects", d.allow_gives == "connects" || d.allow_gives == "added");
            w.member("owner_here", d.owner_here);
            w.member("shown", d.shown);
            if (d.role) w.member("role", *d.role);
            w.member("needs_owner_step", d.needs_owner_step);
            w.member("device_line", d.device_line);
        } else {
            w.null();
        }
        w.end_object();
    } else {
        w.null();
    }
    w.member("device_name", settings.name);
    w.member("server_url", settings.server_url);
    w.member("device_id", settings.device_id);
    w.member("autostart", settings.autostart);
    w.key("bindings").begin_array();
    for (const auto& e : access) {
        w.begin_object();
        w.member("telegram_user_id", e.id);
        opt_string(w, "username", core::text::sanitize_username(e.username));
        opt_string(w, "first_name", core::text::sanitize_name(e.first_name));
        w.key("role");
        e.role ? (void)w.string(*e.role == transport::signaling::Role::Owner ? "owner" : "guest") : (void)w.null();
        write_owner_view(w, owner_view_for(snap.owner, e.id));
        w.key("via");
        e.party_only ? (void)w.string("party") : (void)w.null();
        w.key("parties").begin_array();
        for (const auto& p : e.parties) {
            if (valid_id_text(p)) w.string(p);
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.member("bindings_known", snap.bindings.heard);
    w.member("access", access_cache::access_source_text(source));
    w.member("owner_request_busy", snap.owner.in_flight.has_value());
    w.key("held_pair");
    if (has_held) {
        w.begin_object();
        w.member("telegram_user_id", held);
        // The request's person is known by id only.
        w.key("username").null();
        w.key("first_name").null();
        write_owner_view(w, owner_view_for(snap.owner, held));
        w.end_object();
    } else {
        w.null();
    }
    w.key("sessions").begin_array();
    for (const auto& s : snap.sessions) {
        w.begin_object();
        w.member("session_id", s.session_id);
        w.member("telegram_user_id", s.telegram_user_id);
        opt_string(w, "username", core::text::sanitize_username(s.username));
        w.member("display_name", core::agent_text::person_display_name(s.telegram_user_id, s.first_name, s.username).text);
        w.member("connected", s.receiving);
        w.end_object();
    }
    w.end_array();
    opt_string(w, "live_for", live_for);
    w.key("home").begin_object();
    w.member("driver", driver);
    w.member("game", game);
    opt_string(w, "game_name", game_name);
    w.member("game_helper_update", helper_update);
    w.member("game_for_guests", settings.game_only_for_guests);
    w.member("autostart_card", autostart_due);
    w.member("zone", zone);
    w.member("steps", steps);
    w.key("journal_last");
    if (last) {
        write_journal_entry_view(w, *last, last_live, english, now_ms);
    } else {
        w.null();
    }
    w.end_object();
    w.member("trusted_rev", trusted_rev);
    w.end_object();
    return w.take();
}

}  // namespace

void register_home_commands(commands::Dispatcher& d) {
    d.plain("get_status", get_status);
    d.plain("get_journal", [](CallInputs& in) -> Answer {
        HLV_TRY(journal, in.state<core::journal::Journal>("journal"));
        HLV_TRY(locale, in.state<desktop::LocaleState>("locale"));
        HLV_TRY(lang, in.opt_text("lang"));
        return journal_json(*journal, english_for(lang, locale->locale), std::max<std::int64_t>(
                                                                             base::system_clock().wall_unix_ms(), 0));
    });
}

}  // namespace halvern::app::home
