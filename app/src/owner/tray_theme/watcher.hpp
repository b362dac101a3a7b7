#pragma once
// The tray watcher: one OS thread ("tray-theme") owns everything of the
// tray that changes after start. It applies the texts the state watcher
// hands it (tooltip, status line, the menu's changing items), swaps the
// icon when the taskbar's theme, the display's scale or the connection
// changes, and wakes after every 10 quiet seconds to read the theme and the
// scale again and to retry menu changes that failed. Each tray call is
// carried out on the main thread and waited for. `current_look` changes
// only after a swap went through, so a failed one is tried again by the
// next re-check.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/src/ground/main_thread/errands.hpp"
#include "app/src/owner/tray_status/menu.hpp"
#include "app/src/owner/tray_status/status.hpp"
#include "app/src/owner/tray_theme/look.hpp"
#include "base/runtime/channel.hpp"
#include "base/thread.hpp"
#include "platform/registry.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::tray_theme {

using tray_status::TrayTexts;

inline constexpr std::chrono::seconds kRecheckEvery{10};

struct TrayWatcherMsg {
    struct Recheck {
        std::string_view reason;  // a literal
    };
    std::variant<TrayTexts, Recheck> v;
};

// Managed state of the shell: the watcher's sending end, empty when the
// watcher did not start. The lock is held for one send.
struct TrayWatcherHandle {
    std::mutex mutex;
    std::optional<base::rt::Sender<TrayWatcherMsg>> sender;
};

// "no watcher" (the handle is empty) or "watcher gone" (the thread ended).
[[nodiscard]] base::Result<void> send_tray_watcher(TrayWatcherHandle& handle, TrayWatcherMsg message);
// From the main window's events: "scale changed", "theme changed".
void request_tray_recheck(TrayWatcherHandle& handle, std::string_view reason);
// From the state watcher, after it logged a change of the tray's texts.
void show_tray_texts(TrayWatcherHandle& handle, const TrayTexts& texts);

// The tray's calls, each carried out on the main thread.
class TrayCalls : public tray_status::MenuCalls {
public:
    // Whether the tray icon "halvern-tray" is there.
    [[nodiscard]] virtual bool has_tray() = 0;
    virtual base::Result<void> set_tooltip(const std::string& tooltip) = 0;
    virtual base::Result<void> set_status_line(const std::string& text) = 0;
    virtual base::Result<void> set_icon(const platform::shell::IconImage& image) = 0;
    [[nodiscard]] virtual base::Result<double> primary_monitor_scale() = 0;
};

// The shell's tray through `post` (the main thread's poster).
[[nodiscard]] std::unique_ptr<TrayCalls> shell_tray_calls(platform::shell::AppHandle& app, main_thread::Poster post);

// The state the watcher thread owns alone.
class TrayWatcher {
public:
    TrayWatcher(std::unique_ptr<TrayCalls> calls, platform::registry::Hive& store, TrayLook first,
                TrayTexts first_texts, tray_status::TrayMenu menu);

    void apply_texts(const TrayTexts& texts);
    void recheck_tray_icon(std::string_view reason);
    // Ten quiet seconds: the icon looked at again, failed menu changes retried.
    void on_quiet();

    [[nodiscard]] const TrayLook& current_look() const { return current_look_; }
    [[nodiscard]] const tray_status::TrayMenu& menu() const { return menu_; }
    [[nodiscard]] const TrayTexts& applied() const { return applied_; }

private:
    std::unique_ptr<TrayCalls> calls_;
    platform::registry::Hive& store_;
    TrayTexts applied_;
    TrayLook current_look_;
    tray_status::TrayMenu menu_;
    bool theme_unreadable_ = false;
    bool scale_unreadable_ = false;
    bool no_tray_warned_ = false;
};

// The thread's body: messages one at a time, the re-check after every 10
// quiet seconds, until every sending end is gone.
void tray_theme_watcher(TrayWatcher& watcher, base::rt::Receiver<TrayWatcherMsg>& messages,
                        std::chrono::milliseconds quiet = kRecheckEvery);

// Starts the thread with the tray's first look and texts and its items;
// none, with a warning, when it does not start.
[[nodiscard]] std::optional<base::rt::Sender<TrayWatcherMsg>> start_tray_theme_watcher(
    platform::shell::AppHandle& app, const TrayLook& first, const TrayTexts& first_texts,
    const tray_status::TrayItems& items, platform::registry::Hive& store = platform::registry::system_user_hive(),
    base::ThreadStarter start = base::detached_thread_starter());

}  // namespace halvern::app::tray_theme
