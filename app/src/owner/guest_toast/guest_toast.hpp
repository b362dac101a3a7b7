#pragma once
// Toasts of people who get in without a pairing prompt: a guest let in by
// the owner's invite link, a known guest's new device, and the changes of
// the parties this PC belongs to. One task follows the agent's broadcast
// for the life of the process; each toast is a courtesy (the journal has
// every event), so nothing here retries, queues or remembers. The helpers
// name a viewer device in words, and give the window's views the same
// vocabulary of device kinds.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/async_fwd.hpp"
#include "base/runtime/broadcast.hpp"
#include "core/orchestrator/agent/events.hpp"
#include "i18n/native_texts.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::guest_toast {

inline constexpr std::string_view kGuestToastTarget = "halvern_app_lib::guest_toast";

// "iPhone", "Android", … for a platform text of the table (ASCII case
// ignored); none for an empty text or any other.
[[nodiscard]] std::optional<std::string> platform_display_name(std::string_view platform);

struct DeviceLabel {
    std::string text;
    bool unknown = false;
};
[[nodiscard]] DeviceLabel device_label(i18n::Locale locale, const core::agent::TrustedDevice& device);

// A device as the window's views show it: the kind only when it is exactly
// "telegram", "telegram_desktop" or "browser"; the platform unchanged.
struct PlatformEntry {
    std::string platform;
    std::optional<std::string> kind;
};
[[nodiscard]] PlatformEntry platform_entry(std::string_view kind, std::string_view platform);

// The `event` text of a party change for the logs.
[[nodiscard]] std::string_view party_change_text(const core::agent::PartyEvent& event);

using ShowToast = std::function<void(std::string title, std::optional<std::string> body)>;
// One notice: a toast for the three kinds above, nothing for the others.
void on_agent_notice(const core::agent::OrchestratorEvent& notice, i18n::Locale locale, const ShowToast& show);

// The task, until the broadcast closes.
[[nodiscard]] base::rt::Awaitable<void> guest_toasts_with(
    ShowToast show, base::rt::BroadcastReceiver<core::agent::OrchestratorEvent> events, i18n::Locale locale);
[[nodiscard]] base::rt::Awaitable<void> guest_toasts(
    platform::shell::AppHandle* app, base::rt::BroadcastReceiver<core::agent::OrchestratorEvent> events,
    i18n::Locale locale);

}  // namespace halvern::app::guest_toast
