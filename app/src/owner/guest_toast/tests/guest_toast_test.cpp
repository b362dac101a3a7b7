// The toasts of guests, new devices and party changes: which notices make
// one, the device named in words, and the task that follows the broadcast.

#include <gtest/gtest.h>

#include "app/src/owner/guest_toast/guest_toast.hpp"
#include "base/log/capture_sink.hpp"
#include "base/runtime/broadcast.hpp"
#include "base/runtime/task.hpp"

namespace halvern::app::guest_toast {
namespace {

namespace agent = core::agent;
using Event = agent::OrchestratorEvent;
using i18n::Locale;

struct Shown {
    std::vector<std::pair<std::string, std::string>> toasts;
    ShowToast show() {
        return [this](std::string title, std::optional<std::string> body) {
            toasts.emplace_back(std::move(title), body.value_or("-"));
        };
    }
};

agent::PersonName anna() { return {"Anna", core::agent_text::NameSource::FirstName}; }

TEST(DeviceLabel, KindsAndPlatformsInWords) {
    struct Row {
        std::string kind, platform;
        Locale locale;
        std::string text;
        bool unknown;
    };
    for (const auto& r : std::vector<Row>{
             {"telegram", "android", Locale::En, "Telegram on Android", false},
             {"telegram", "IPHONE", Locale::Ru, "Telegram на iPhone", false},
             {"telegram", "", Locale::En, "Unknown device", true},
             {"telegram_desktop", "macos", Locale::En, "Telegram Desktop on macOS", false},
             {"browser", "Linux", Locale::En, "Browser on Linux", false},
             {"browser", "PlayStation", Locale::En, "Browser", false},
             {"Telegram", "android", Locale::En, "Unknown device", true},
             {"web", "windows", Locale::Ru, "Неизвестное устройство", true},
         }) {
        auto label = device_label(r.locale, {r.kind, r.platform, "pair"});
        EXPECT_EQ(label.text, r.text) << r.kind << "/" << r.platform;
        EXPECT_EQ(label.unknown, r.unknown) << r.kind << "/" << r.platform;
    }
    EXPECT_EQ(platform_display_name("iPad"), "iPad");
    EXPECT_EQ(platform_display_name(""), std::nullopt);
    // The window's views: the kind only when it is one of the three.
    auto web = platform_entry("web", "Windows");
    EXPECT_EQ(web.platform, "Windows");
    EXPECT_EQ(web.kind, std::nullopt);
    EXPECT_EQ(platform_entry("telegram_desktop", "").kind, "telegram_desktop");
}

TEST(GuestToasts, EachNoticeKindMakesItsToastOrNone) {
    log::ScopedCapture logs;
    Shown shown;
    auto show = shown.show();
    agent::TrustedDevice phone{"telegram", "android", "endorse"};
    agent::TrustedDevice browser{"browser", "Linux", "grant"};
    agent::TrustedDevice bare{"telegram", "", "pair"};
    on_agent_notice({Event::GuestInvited{7, anna()}}, Locale::En, show);
    on_agent_notice({Event::NewTrustedDevice{7, anna(), browser, {agent::DeviceTrust::Endorsed{phone}}}}, Locale::En,
                    show);
    on_agent_notice({Event::NewTrustedDevice{7, anna(), browser, {agent::DeviceTrust::Endorsed{bare}}}}, Locale::En,
                    show);
    on_agent_notice({Event::NewTrustedDevice{7, anna(), phone, {agent::DeviceTrust::OwnerAllowed{}}}}, Locale::Ru,
                    show);
    on_agent_notice({Event::Party{"Squad", {agent::PartyEvent::Added{anna(), true}}}}, Locale::En, show);
    on_agent_notice({Event::Party{"Squad", {agent::PartyEvent::Left{agent::PartyLeftBy::Server}}}}, Locale::En, show);
    // Pressed at the PC: the journal has it, no toast.
    on_agent_notice({Event::Party{"Squad", {agent::PartyEvent::Left{agent::PartyLeftBy::Pc}}}}, Locale::En, show);
    on_agent_notice({Event::SessionStarted{}}, Locale::En, show);
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(shown.toasts,
              (std::vector<P>{
                  {"New guest: Anna", "Via the owner's link"},
                  {"Anna: new device", "Browser on Linux · Confirmed from “Telegram on Android”"},
                  {"Anna: new device", "Browser on Linux · Confirmed from another device"},
                  {"Anna: новое устройство", "Telegram на Android · Разрешил владелец"},
                  {"PC added to “Squad”", "Party guests will be able to connect once Anna opens Halvern"},
                  {"PC removed from “Squad”", "-"},
              }));
    EXPECT_EQ(logs->count("party: no toast for the PC's own press; the journal has the event"), 1u);
    auto party = logs->find("halvern_app_lib::guest_toast", "party toast handed to Windows");
    ASSERT_EQ(party.size(), 2u);
    EXPECT_EQ(party[0].field_text("event"), "added, waiting for the leader");
    EXPECT_EQ(party[1].field_text("event"), "left by the server's word");
}

TEST(GuestToasts, TheTaskFollowsTheBroadcastUntilItCloses) {
    log::ScopedCapture logs;
    Shown shown;
    std::optional<base::rt::BroadcastReceiver<Event>> rx;
    {
        base::rt::Broadcast<Event> tx(2);
        rx.emplace(tx.subscribe());
        // Three into a room of two: the oldest is lost and counted.
        tx.send({Event::GuestInvited{1, anna()}});
        tx.send({Event::GuestInvited{2, anna()}});
        tx.send({Event::GuestInvited{3, anna()}});
    }
    base::rt::block_on(guest_toasts_with(shown.show(), std::move(*rx), Locale::En));
    EXPECT_EQ(shown.toasts.size(), 2u);
    auto missed = logs->find(log::Level::Warn,
                             "new-guest toasts: agent events missed; a guest let in by invite may have gone untold "
                             "(the journal has every one)");
    ASSERT_EQ(missed.size(), 1u);
    EXPECT_EQ(missed[0].field_text("missed"), "1");
    EXPECT_EQ(logs->count("new-guest toasts: the agent's events ended; no more toasts for guests"), 1u);
}

}  // namespace
}  // namespace halvern::app::guest_toast
