#include "app/src/start/startup/hotkeys_side.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "app/src/ground/system_events/listener.hpp"
#include "app/src/owner/hotkeys/thread.hpp"
#include "base/log/log.hpp"

namespace halvern::app::startup {

namespace {

namespace shell = platform::shell;

class HotkeysSide final : public setup::services::HotkeysSystemEvents {
public:
    void start_system_events(std::shared_ptr<core::agent::AgentControl> control) override {
        system_events::start_system_events(std::move(control));
    }
    void start_hotkeys(shell::AppHandle& app, std::shared_ptr<hotkeys::Hotkeys> hotkeys, i18n::Locale locale) override {
        hotkeys::start_hotkey_thread(std::move(hotkeys), hotkeys::app_outlets(app), locale, hotkeys::x11_queue_opener());
    }
    // On the main thread only: the desktop's connections are opened at the
    // first question and kept.
    driver_hint::MainWindowPresence main_window_on_screen(shell::AppHandle& app) override {
        return driver_hint::main_window_on_screen(app, [this]() -> std::optional<driver_hint::ProbeDesk> {
            if (!windows_) {
                auto opened = platform::open_x11_windows();
                auto extras = platform::open_x11_window_extras();
                if (!opened || !extras) {
                    HLOG_DEBUG(driver_hint::kTarget,
                               fmt::format("driver toast: the desktop's windows cannot be read: {}",
                                           !opened ? opened.error().display() : extras.error().display()));
                    return std::nullopt;
                }
                windows_ = std::move(*opened);
                extras_ = std::move(*extras);
            }
            return driver_hint::ProbeDesk{windows_.get(), extras_.get(), static_cast<std::uint32_t>(::getpid())};
        });
    }

private:
    std::unique_ptr<platform::WindowSystem> windows_;
    std::unique_ptr<platform::WindowExtras> extras_;
};

}  // namespace

std::shared_ptr<setup::services::HotkeysSystemEvents> hotkeys_system_events_side() {
    return std::make_shared<HotkeysSide>();
}

}  // namespace halvern::app::startup
