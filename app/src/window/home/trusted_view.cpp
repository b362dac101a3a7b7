#include "app/src/window/home/trusted_view.hpp"

#include <algorithm>
#include <limits>

#include "app/src/owner/guest_toast/guest_toast.hpp"
#include "app/src/window/home/journal_view.hpp"
#include "app/src/window/home/trusted_source.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/runtime/async.hpp"

namespace halvern::app::home {

namespace json = base::json;
namespace trusted = core::trusted;
using commands::Answer;
using commands::CallInputs;

namespace {

constexpr std::string_view kTrustedTarget = "halvern_app_lib::trusted";

// The first 8 characters (UTF-8 sequences), or the whole text when shorter.
std::string key_short(const std::string& id) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if ((static_cast<unsigned char>(id[i]) & 0xc0) != 0x80 && chars++ == 8) return id.substr(0, i);
    }
    return id;
}

void write_entry(json::Writer& w, const guest_toast::PlatformEntry& e) {
    w.member("kind", e.kind);
    w.member("platform", e.platform);
}

std::string_view role_text(core::viewer_keys::Role role) {
    return role == core::viewer_keys::Role::Owner ? "owner" : "guest";
}

std::string_view damage_reason(const std::string& kind) {
    if (kind == "unreadable") return "unreadable";
    if (kind == "newer_version") return "newer_version";
    return "corrupt";
}

void write_device(json::Writer& w, const trusted::DeviceView& d, bool live) {
    w.begin_object();
    write_entry(w, guest_toast::platform_entry(d.kind, d.platform));
    w.member("key_id", d.key_id.text);
    w.member("key_short", key_short(d.key_id.text));
    w.member("role", role_text(d.role));
    w.member("source", source_label(d.source));
    w.member("party_id", d.party_id);
    w.key("by");
    if (d.by) {
        w.begin_object();
        write_entry(w, guest_toast::platform_entry(d.by->kind, d.by->platform));
        w.end_object();
    } else {
        w.null();
    }
    w.member("by_key_id", d.by_key_id ? std::optional<std::string>(d.by_key_id->text) : std::nullopt);
    w.member("unconfirmed", d.unconfirmed);
    w.member("dependents", std::min<std::uint64_t>(d.dependents, std::numeric_limits<std::uint32_t>::max()));
    w.member("added_at", d.added_at);
    w.key("last_used_at");
    d.last_used_at ? (void)w.i64(*d.last_used_at) : (void)w.null();
    w.member("in_session", d.in_session || live);
    w.end_object();
}

void write_attempt(json::Writer& w, const trusted::AttemptEntry& a) {
    w.begin_object();
    write_entry(w, guest_toast::platform_entry(a.kind, a.platform));
    w.member("key_id", a.key_id.text);
    w.member("key_short", key_short(a.key_id.text));
    w.member("count", a.count);
    w.member("first_at", a.first_at);
    w.member("last_at", a.last_at);
    w.member("at", a.last_at);
    w.end_object();
}

}  // namespace

std::string trusted_window_view(const trusted::TrustedView& view, const core::agent::LiveRegisterView& live) {
    json::Writer w;
    w.begin_object();
    w.member("state", view.damage ? "damaged" : "ok");
    w.key("damage");
    if (view.damage) {
        w.begin_object();
        w.member("reason", damage_reason(view.damage->reason));
        w.member("can_restore", view.damage->can_restore);
        w.member("can_reset", view.damage->can_reset);
        w.member("can_reopen", view.damage->can_reopen);
        w.end_object();
    } else {
        w.null();
    }
    w.member("trusted_mode", view.trusted_mode);
    w.key("people").begin_array();
    for (const auto& p : view.people) {
        w.begin_object();
        w.member("telegram_user_id", p.telegram_user_id);
        w.member("first_name", p.first_name);
        w.member("username", p.username);
        w.key("devices").begin_array();
        for (const auto& d : p.devices) write_device(w, d, live.key_ids.contains(d.key_id.text));
        w.end_array();
        w.key("attempts").begin_array();
        for (auto a = p.attempts.rbegin(); a != p.attempts.rend(); ++a) write_attempt(w, *a);
        w.end_array();
        w.member("role", role_text(p.role));
        w.member("needs_second_step", p.needs_second_step);
        w.end_object();
    }
    w.end_array();
    w.key("waiting").begin_array();
    for (auto id : view.waiting) w.i64(id);
    w.end_array();
    w.member("owner_device", trusted::owner_device_text(view.owner_device));
    w.member("clean", view.clean);
    w.member("token", std::to_string(view.token));
    w.member("full", view.full);
    w.key("parties").begin_array();
    for (const auto& party : view.parties) {
        w.begin_object();
        w.member("party_id", party.party_id);
        w.member("party", party.party);
        w.key("leader").begin_object();
        w.member("telegram_user_id", party.leader.telegram_user_id);
        w.member("first_name", party.leader.first_name);
        w.member("username", party.leader.username);
        w.end_object();
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

void register_trusted_view_command(commands::Dispatcher& dispatcher) {
    dispatcher.async("get_trusted", [](CallInputs in) -> base::rt::Awaitable<Answer> {
        auto control = in.state<core::agent::AgentControl>("control");
        if (!control) co_return Answer(std::unexpected(control.error()));
        // One snapshot of the view, then one copy of the live keys: never both locks at once.
        auto view = current_trusted_view(*in.app());
        auto live = (*control)->live ? core::agent::read_live_register(*(*control)->live)
                                     : core::agent::LiveRegisterView{};
        HLOG_TRACE(kTrustedTarget, "trusted devices: the window read the view", {"rev", view->rev},
                   {"live_generation", live.generation}, {"live", live.key_ids.size()});
        co_return trusted_window_view(*view, live);
    });
}

}  // namespace halvern::app::home
