#include "app/src/owner/guest_toast/guest_toast.hpp"

#include <fmt/format.h>

#include "app/src/ground/toast/toast.hpp"
#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "base/runtime/task.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::app::guest_toast {

namespace {

namespace agent = core::agent;
using i18n::NativeTextId;
using Event = agent::OrchestratorEvent;

std::string_view source_text(const agent::PersonName& name) { return core::agent_text::name_source_text(name.source); }

i18n::NativeText text_of(NativeTextId id, i18n::Locale locale, const i18n::TemplateArgs& args) {
    return i18n::native_text(id, locale, args);
}

void shown(const ShowToast& show, const i18n::NativeText& text) { show(text.title, text.body); }

void guest_invited(const Event::GuestInvited& g, i18n::Locale locale, const ShowToast& show) {
    auto text = text_of(NativeTextId::NotifyGuestInvited, locale, {{"user", g.name.text}});
    shown(show, text);
    HLOG_DEBUG(kGuestToastTarget, "new-guest toast handed to Windows", {"telegram_user_id", g.telegram_user_id},
               {"name_source", source_text(g.name)}, {"bold", text.title}, {"under", text.body.value_or("-")});
}

void new_device(const Event::NewTrustedDevice& d, i18n::Locale locale, const ShowToast& show) {
    DeviceLabel device = device_label(locale, d.device);
    i18n::NativeText text = std::visit(
        base::Overload{
            [&](const agent::DeviceTrust::OwnerAllowed&) {
                return text_of(NativeTextId::NotifyDeviceOwnerAllowed, locale,
                               {{"user", d.name.text}, {"device", device.text}});
            },
            [&](const agent::DeviceTrust::Endorsed& e) {
                if (e.by) {
                    DeviceLabel by = device_label(locale, *e.by);
                    if (!by.unknown) {
                        return text_of(NativeTextId::NotifyDeviceEndorsed, locale,
                                       {{"user", d.name.text}, {"device", device.text}, {"by", by.text}});
                    }
                }
                return text_of(NativeTextId::NotifyDeviceEndorsedUnknown, locale,
                               {{"user", d.name.text}, {"device", device.text}});
            }},
        d.how.v);
    shown(show, text);
    HLOG_DEBUG(kGuestToastTarget, "new-device toast handed to Windows", {"telegram_user_id", d.telegram_user_id},
               {"ground", d.device.source}, {"name_source", source_text(d.name)},
               {"device_named", platform_display_name(d.device.platform).has_value()}, {"bold", text.title},
               {"under", text.body.value_or("-")});
}

void party(const Event::Party& p, i18n::Locale locale, const ShowToast& show) {
    std::string_view event = party_change_text(p.event);
    if (const auto* left = std::get_if<agent::PartyEvent::Left>(&p.event.v); left && left->by == agent::PartyLeftBy::Pc) {
        HLOG_DEBUG(kGuestToastTarget, "party: no toast for the PC's own press; the journal has the event",
                   {"event", event});
        return;
    }
    i18n::NativeText text = std::visit(
        base::Overload{
            [&](const agent::PartyEvent::Added& a) {
                return text_of(a.strict ? NativeTextId::NotifyPartyAddedWaiting : NativeTextId::NotifyPartyAdded, locale,
                               {{"party", p.party}, {"leader", a.leader.text}});
            },
            [&](const agent::PartyEvent::LeaderChanged& l) {
                return text_of(NativeTextId::NotifyPartyLeader, locale, {{"party", p.party}, {"user", l.leader.text}});
            },
            [&](const agent::PartyEvent::Left&) { return text_of(NativeTextId::NotifyPartyLeft, locale, {{"party", p.party}}); },
            [&](const agent::PartyEvent::Guest& g) {
                return text_of(NativeTextId::NotifyPartyGuest, locale, {{"party", p.party}, {"user", g.name.text}});
            },
            [&](const agent::PartyEvent::DeviceLimit&) {
                return text_of(NativeTextId::NotifyPartyDeviceLimit, locale, {{"party", p.party}});
            }},
        p.event.v);
    shown(show, text);
    HLOG_DEBUG(kGuestToastTarget, "party toast handed to Windows", {"event", event}, {"bold", text.title},
               {"under", text.body.value_or("-")});
}

}  // namespace

std::optional<std::string> platform_display_name(std::string_view platform) {
    if (platform.empty()) return std::nullopt;
    static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
        {"iphone", "iPhone"}, {"ipad", "iPad"},       {"ios", "iOS"},         {"android", "Android"},
        {"mac", "Mac"},       {"macos", "macOS"},     {"windows", "Windows"}, {"linux", "Linux"},
    };
    std::string lower = i18n::ascii_lower(platform);
    for (const auto& [key, name] : kNames) {
        if (lower == key) return std::string(name);
    }
    return std::nullopt;
}

DeviceLabel device_label(i18n::Locale locale, const core::agent::TrustedDevice& device) {
    auto shown_as = platform_display_name(device.platform);
    const bool kind_known = platform_entry(device.kind, device.platform).kind.has_value();
    DeviceLabel label;
    std::string_view how = "named";
    if (device.kind == "telegram" && shown_as) {
        label.text = i18n::native_text(NativeTextId::NotifyDeviceTelegram, locale, {{"platform", *shown_as}}).title;
    } else if (device.kind == "telegram_desktop" && shown_as) {
        label.text = i18n::native_text(NativeTextId::NotifyDeviceDesktop, locale, {{"os", *shown_as}}).title;
    } else if (device.kind == "browser" && shown_as) {
        label.text = i18n::native_text(NativeTextId::NotifyDeviceBrowser, locale, {{"platform", *shown_as}}).title;
    } else if (device.kind == "browser") {
        label.text = i18n::native_text(NativeTextId::NotifyDeviceBrowserAny, locale).title;
        how = "a browser, platform unnamed";
    } else {
        label.text = i18n::native_text(NativeTextId::NotifyDeviceUnknown, locale).title;
        label.unknown = true;
        how = "unknown (kind or platform unnamed)";
    }
    HLOG_DEBUG(kGuestToastTarget, "new-device toast: a device named", {"kind_known", kind_known},
               {"platform_named", shown_as.has_value()}, {"how", how});
    return label;
}

PlatformEntry platform_entry(std::string_view kind, std::string_view platform) {
    bool known = kind == "telegram" || kind == "telegram_desktop" || kind == "browser";
    return {std::string(platform), known ? std::optional<std::string>(kind) : std::nullopt};
}

std::string_view party_change_text(const core::agent::PartyEvent& event) {
    return std::visit(base::Overload{[](const agent::PartyEvent::Added& a) -> std::string_view {
                                         return a.strict ? "added, waiting for the leader" : "added";
                                     },
                                     [](const agent::PartyEvent::LeaderChanged&) -> std::string_view {
                                         return "leader changed";
                                     },
                                     [](const agent::PartyEvent::Left& l) -> std::string_view {
                                         if (!l.by) return "left (the list reset, restored or read again)";
                                         switch (*l.by) {
                                             case agent::PartyLeftBy::Pc: return "left at the PC";
                                             case agent::PartyLeftBy::Server: return "left by the server's word";
                                             case agent::PartyLeftBy::SignerRemoved:
                                                 return "left: the signing owner key removed";
                                         }
                                         return "left";
                                     },
                                     [](const agent::PartyEvent::Guest&) -> std::string_view {
                                         return "a member's first device";
                                     },
                                     [](const agent::PartyEvent::DeviceLimit&) -> std::string_view {
                                         return "a member's device past the limit";
                                     }},
                      event.v);
}

void on_agent_notice(const Event& notice, i18n::Locale locale, const ShowToast& show) {
    std::visit(base::Overload{[&](const Event::GuestInvited& g) { guest_invited(g, locale, show); },
                              [&](const Event::NewTrustedDevice& d) { new_device(d, locale, show); },
                              [&](const Event::Party& p) { party(p, locale, show); }, [](const auto&) {}},
               notice.v);
}

base::rt::Awaitable<void> guest_toasts_with(ShowToast show, base::rt::BroadcastReceiver<Event> events,
                                            i18n::Locale locale) {
    for (;;) {
        auto next = co_await events.recv();
        if (next) {
            on_agent_notice(*next, locale, show);
            continue;
        }
        if (next.error().why == base::rt::RecvError::lagged) {
            HLOG_WARN(kGuestToastTarget,
                      "new-guest toasts: agent events missed; a guest let in by invite may have gone untold (the "
                      "journal has every one)",
                      {"missed", next.error().lost});
            continue;
        }
        HLOG_DEBUG(kGuestToastTarget, "new-guest toasts: the agent's events ended; no more toasts for guests");
        co_return;
    }
}

base::rt::Awaitable<void> guest_toasts(platform::shell::AppHandle* app, base::rt::BroadcastReceiver<Event> events,
                                       i18n::Locale locale) {
    ShowToast show = [app](std::string title, std::optional<std::string> body) {
        (void)toast::show_toast(*app, std::move(title), std::move(body));
    };
    co_await guest_toasts_with(std::move(show), std::move(events), locale);
}

}  // namespace halvern::app::guest_toast
