#pragma once
// The state watcher: every half second it reads the agent's status and
// turns it into the tray's line and the session toasts, and keeps the
// pairing shield and the access cache in step. One round is a plain call
// (`StateWatcher::round`), so that tests drive it; `watch_state` is the task
// that runs the rounds for the life of the process.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "app/src/ground/access_cache/access_cache.hpp"
#include "app/src/ground/capture_guard/capture_guard.hpp"
#include "app/src/owner/services/hotkeys_system_events.hpp"
#include "app/src/owner/tray_status/link.hpp"
#include "app/src/owner/tray_status/status.hpp"
#include "app/src/owner/tray_theme/watcher.hpp"
#include "app/src/window/game_only/game_picker.hpp"
#include "app/src/window/services/input_reach.hpp"
#include "base/runtime/async_fwd.hpp"
#include "base/runtime/timers.hpp"
#include "core/orchestrator/agent/agent.hpp"

namespace halvern::app::setup {

inline constexpr auto kWatchPeriod = std::chrono::milliseconds(500);
// How long a round waits for the window thread to say where the main window is.
inline constexpr auto kWhereIsTheWindowWait = std::chrono::milliseconds(1000);

// What a round finds in the shell's managed state (each may be missing).
struct WatchedStates {
    std::shared_ptr<core::agent::AgentControl> control;
    std::shared_ptr<capture_guard::CaptureGuard> capture;
    std::shared_ptr<access_cache::AccessCache> cache;
    std::shared_ptr<tray_theme::TrayWatcherHandle> tray;
    // The input reach watch and the driver's last reading for the window;
    // without either the highlight upkeep and the driver toast wait.
    std::shared_ptr<services::InputReachSide> reach;
    std::shared_ptr<game_only::DriverCells> driver;
};

// Where a round's effects go.
struct WatchOutlets {
    std::function<void(std::string bold, std::optional<std::string> under)> show_toast;
    std::function<void(capture_guard::CaptureGuard&, bool want)> post_shield_look;
    std::function<void(access_cache::CacheWrite write)> start_cache_write;
    // The window thread's answer; none when it did not answer in time.
    std::function<std::optional<driver_hint::MainWindowPresence>()> where_is_main_window;
};

// What the first half of a round leaves to the second.
struct RoundCarry;

class StateWatcher {
public:
    StateWatcher(i18n::Locale locale, std::shared_ptr<tray_status::SharedLink> link, tray_status::TrayTexts shown,
                 tray_status::TrayStatus status);

    void round(const WatchedStates& states, const WatchOutlets& out, base::Instant now, std::int64_t now_ms);

    // A round in two halves, for the task that awaits the window thread
    // between them: the first ends where the driver toast needs to know
    // where the main window is (`needs_window`).
    [[nodiscard]] std::shared_ptr<RoundCarry> round_begin(const WatchedStates& states, const WatchOutlets& out,
                                                          base::Instant now, std::int64_t now_ms);
    [[nodiscard]] static bool needs_window(const RoundCarry& carry);
    void round_end(const std::shared_ptr<RoundCarry>& carry, const WatchedStates& states, const WatchOutlets& out,
                   const std::optional<driver_hint::MainWindowPresence>& window);

    [[nodiscard]] const tray_status::TrayTexts& last_tray() const { return last_texts_; }

private:
    i18n::Locale locale_;
    std::shared_ptr<tray_status::SharedLink> link_;
    std::unordered_map<std::string, std::pair<std::string, std::string>> started_;
    std::unordered_set<std::string> waiting_;
    std::unordered_set<std::string> driver_toasted_;
    std::unordered_set<std::string> held_back_;
    tray_status::TrayTexts last_texts_;
    tray_status::TrayStatus last_state_;
};

// The task: a round 500 ms after the previous one ended, for ever.
[[nodiscard]] base::rt::Awaitable<void> watch_state(platform::shell::AppHandle* app, i18n::Locale locale,
                                                    std::shared_ptr<tray_status::SharedLink> link,
                                                    tray_status::TrayTexts shown, base::rt::Timers& timers,
                                                    base::rt::BlockingPool* blocking,
                                                    std::shared_ptr<services::HotkeysSystemEvents> window_side = nullptr);

// The access-cache writer: one planned write on the blocking pool; a write
// lost on the way (the job failed or was dropped) is planned again by the
// next round when no newer list was planned meanwhile.
[[nodiscard]] base::rt::Awaitable<void> access_cache_writer(std::shared_ptr<access_cache::AccessCache> cache,
                                                            access_cache::CacheWrite write,
                                                            base::rt::BlockingPool& pool);

}  // namespace halvern::app::setup
