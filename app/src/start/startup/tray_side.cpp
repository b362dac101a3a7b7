#include "app/src/start/startup/tray_side.hpp"

#include "app/src/owner/guest_toast/guest_toast.hpp"
#include "app/src/owner/pair_prompt/pass.hpp"
#include "app/src/owner/pair_prompt/sizing.hpp"
#include "app/src/owner/toast_identity/identity.hpp"
#include "base/runtime/task.hpp"

namespace halvern::app::startup {

namespace {

namespace shell = platform::shell;

class TraySide final : public setup::services::TrayNotifications {
public:
    tray_theme::TrayLook choose_initial_tray_icon(shell::AppHandle& app) override {
        return tray_theme::choose_initial_tray_icon(app, platform::registry::system_user_hive());
    }
    base::Result<shell::IconImage> tray_icon_image(const tray_theme::TrayLook& look) override {
        return tray_theme::tray_icon_image(look);
    }
    std::optional<base::rt::Sender<tray_theme::TrayWatcherMsg>> start_tray_theme_watcher(
        shell::AppHandle& app, const tray_theme::TrayLook& first, const tray_status::TrayTexts& texts,
        const tray_status::TrayItems& items) override {
        return tray_theme::start_tray_theme_watcher(app, first, texts, items);
    }
    void setup_pair_window(shell::AppHandle& app, i18n::Locale locale) override {
        pair_prompt::setup_pair_window(app, locale);
    }
    void register_toast_identity(std::string_view app_id, std::string_view product) override {
        toast_identity::register_toast_identity(app_id, product);
    }
    void start_pair_prompt_thread(shell::AppHandle& app, i18n::Locale locale, pair_prompt::WakeReceiver wake) override {
        pair_prompt::start_pair_prompt_thread(app, locale, std::move(wake));
    }
    base::rt::Awaitable<void> guest_toasts(shell::AppHandle* app, i18n::Locale locale,
                                           base::rt::BroadcastReceiver<core::agent::OrchestratorEvent> events) override {
        return guest_toast::guest_toasts(app, std::move(events), locale);
    }
};

}  // namespace

std::shared_ptr<setup::services::TrayNotifications> tray_notifications_side() { return std::make_shared<TraySide>(); }

}  // namespace halvern::app::startup
