#pragma once
// What the set-up hook and the state watcher ask of the owner's hotkeys
// and the system's events: the hotkey thread, the system-events listener,
// and where the main window is. Without this side the hotkeys are held
// back once and the driver toast takes the window as off screen.

#include <memory>
#include <string>

#include "app/src/helper/driver_hint/presence.hpp"
#include "app/src/owner/hotkeys/state.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "i18n/native_texts.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::setup::services {

class HotkeysSystemEvents {
public:
    virtual ~HotkeysSystemEvents() = default;
    // Once per process: the thread `halvern-system-events`; it logs its own failures.
    virtual void start_system_events(std::shared_ptr<core::agent::AgentControl> control) = 0;
    // The thread `halvern-hotkeys` with the state and the language.
    virtual void start_hotkeys(platform::shell::AppHandle& app, std::shared_ptr<hotkeys::Hotkeys> hotkeys,
                               i18n::Locale locale) = 0;
    // The window thread's errand: runs on the main thread.
    [[nodiscard]] virtual driver_hint::MainWindowPresence main_window_on_screen(platform::shell::AppHandle& app) = 0;
};

}  // namespace halvern::app::setup::services
