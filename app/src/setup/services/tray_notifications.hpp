#pragma once
// What the set-up hook asks of the tray, toast, pairing-prompt and hotkey
// side of the desktop. The hook's least forms (the tray's own watcher, the
// request window's title, the hotkeys held back once) stand where no such
// side is installed.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/desktop/managed_state.hpp"
#include "app/src/setup/tray.hpp"
#include "base/error.hpp"
#include "base/runtime/async_fwd.hpp"
#include "base/runtime/broadcast.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::setup::services {

// The tray icon's first look: the taskbar's theme and the primary monitor's scale.
struct TrayIconChoice {
    bool dark_taskbar = true;
    int scale_percent = 100;
};
[[nodiscard]] inline std::string tray_icon_choice_text(const TrayIconChoice& choice) {
    return std::string(choice.dark_taskbar ? "dark" : "light") + "@" + std::to_string(choice.scale_percent);
}

// Where the main window is: on screen when at least half of it is uncovered,
// else not, with the reason.
struct WindowOnScreen {
    bool on_screen = false;
    int visible_pct = 0;
    std::string reason;  // when not on screen
};
inline constexpr int kOnScreenShare = 50;

class TrayNotifications {
public:
    virtual ~TrayNotifications() = default;
    // Once per process: the thread `halvern-system-events`; it logs its own failures.
    virtual void start_system_events(std::shared_ptr<core::agent::AgentControl> control) = 0;
    // The thread `halvern-hotkeys` with the state and the language.
    virtual void start_hotkeys(platform::shell::AppHandle& app, std::shared_ptr<desktop::Hotkeys> hotkeys,
                               i18n::Locale locale) = 0;
    [[nodiscard]] virtual TrayIconChoice choose_initial_tray_icon(platform::shell::AppHandle& app) = 0;
    // The themed icon's name for the choice, or why it is not there.
    [[nodiscard]] virtual base::Result<std::string> tray_icon_image(const TrayIconChoice& choice) = 0;
    // The watcher's handle; on its own failure it logs, and the handle leads nowhere.
    [[nodiscard]] virtual std::shared_ptr<TrayWatcher> start_tray_theme_watcher(
        platform::shell::AppHandle& app, platform::shell::Tray& icon, const TrayIconChoice& choice,
        const std::vector<TrayItem>& items) = 0;
    virtual void setup_pair_window(platform::shell::AppHandle& app, i18n::Locale locale) = 0;
    virtual void register_toast_identity(std::string_view app_id, std::string_view product) = 0;
    virtual void start_pair_prompt_thread(platform::shell::AppHandle& app, i18n::Locale locale,
                                          base::rt::Receiver<desktop::PairRequest> prompt) = 0;
    [[nodiscard]] virtual base::rt::Awaitable<void> guest_toasts(
        platform::shell::AppHandle* app, i18n::Locale locale,
        base::rt::BroadcastReceiver<core::agent::OrchestratorEvent> events) = 0;
    // The window thread's errand: runs on the main thread.
    [[nodiscard]] virtual WindowOnScreen main_window_on_screen(platform::shell::AppHandle& app) = 0;
};

}  // namespace halvern::app::setup::services
