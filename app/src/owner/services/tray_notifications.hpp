#pragma once
// What the set-up hook asks of the tray, toast and pairing-prompt side of
// the desktop. Without it the tray shows its texts at start and never
// changes, the request window is only titled, and no toast is shown.

#include <optional>
#include <string_view>

#include "app/src/owner/pair_prompt/prompt.hpp"
#include "app/src/owner/tray_status/menu.hpp"
#include "app/src/owner/tray_status/status.hpp"
#include "app/src/owner/tray_theme/look.hpp"
#include "app/src/owner/tray_theme/watcher.hpp"
#include "base/error.hpp"
#include "base/runtime/async_fwd.hpp"
#include "base/runtime/broadcast.hpp"
#include "core/orchestrator/agent/events.hpp"
#include "i18n/native_texts.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::setup::services {

class TrayNotifications {
public:
    virtual ~TrayNotifications() = default;
    // The tray icon's first look: the taskbar's theme and the primary monitor's scale.
    [[nodiscard]] virtual tray_theme::TrayLook choose_initial_tray_icon(platform::shell::AppHandle& app) = 0;
    // The look's image, or why it could not be decoded.
    [[nodiscard]] virtual base::Result<platform::shell::IconImage> tray_icon_image(const tray_theme::TrayLook& look) = 0;
    // The watcher's sending end; none (it logged why) when it did not start.
    [[nodiscard]] virtual std::optional<base::rt::Sender<tray_theme::TrayWatcherMsg>> start_tray_theme_watcher(
        platform::shell::AppHandle& app, const tray_theme::TrayLook& first, const tray_status::TrayTexts& texts,
        const tray_status::TrayItems& items) = 0;
    virtual void setup_pair_window(platform::shell::AppHandle& app, i18n::Locale locale) = 0;
    virtual void register_toast_identity(std::string_view app_id, std::string_view product) = 0;
    virtual void start_pair_prompt_thread(platform::shell::AppHandle& app, i18n::Locale locale,
                                          pair_prompt::WakeReceiver wake) = 0;
    [[nodiscard]] virtual base::rt::Awaitable<void> guest_toasts(
        platform::shell::AppHandle* app, i18n::Locale locale,
        base::rt::BroadcastReceiver<core::agent::OrchestratorEvent> events) = 0;
};

}  // namespace halvern::app::setup::services
