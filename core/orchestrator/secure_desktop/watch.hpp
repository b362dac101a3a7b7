#pragma once
// The secure desktop watch: a thread that polls which desktop holds the
// input every 250 ms for the life of the process, publishes the secure kind
// to every session, and keeps one episode per stretch on a secure desktop,
// reported to the backend when it ends.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread.hpp"
#include "core/orchestrator/secure_desktop/probe.hpp"
#include "core/state/records/secure_desktop/watch.hpp"

namespace halvern::core::secure_desktop {

inline constexpr auto kPollEvery = std::chrono::milliseconds(250);
inline constexpr auto kReclassifyEvery = std::chrono::milliseconds(2000);
inline constexpr auto kOwnerCueAfter = std::chrono::seconds(10);

using EventQueuer = std::function<void(const FinishedEpisode&)>;

// The thread's own state between polls.
class SecureDesktopPoller {
public:
    SecureDesktopPoller(std::shared_ptr<SecureDesktopWatcher> watcher, DesktopProbe probe, EventQueuer queue_event);
    // One poll.
    void poll();

private:
    std::shared_ptr<SecureDesktopWatcher> watcher_;
    DesktopProbe probe_;
    EventQueuer queue_event_;
    bool first_ = true;
    std::optional<SecureDesktopKind> last_kind_;
    std::string last_text_;
    struct SessionCache {
        base::Instant at;
        SecureDesktopKind kind;
        std::string text;
    };
    std::optional<SessionCache> cache_;
    std::set<std::string> said_;
};

struct WatchStart {
    platform::DesktopSystem* system = &platform::linux_desktop_system();
    std::function<bool()> game_only;
    base::ThreadStarter start_thread = base::detached_thread_starter();
    const base::Clock* clock = &base::system_clock();
    agent_events::QueueSlot* queue = &agent_events::installed_queue();
    // Sleeps between polls; the thread's own when empty.
    std::function<void(base::Duration)> sleep;
};

// Once at start-up: reads this process's session and, unless it is 0,
// starts the thread and installs its watcher. False when not started.
bool start_secure_desktop_watch(WatchStart start, WatcherSlot& slot = installed_watcher());

struct OwnerCue {
    std::string session;
    SecureDesktopKind kind = SecureDesktopKind::Other;
    std::uint64_t for_ms = 0;
};

// The orchestrator's live sessions; an owner cue to send, at most one an
// episode.
[[nodiscard]] std::optional<OwnerCue> note_live_sessions(SecureDesktopWatcher& watcher,
                                                         const std::vector<std::string>& live,
                                                         bool server_takes_secure_desktop, base::Instant now);

// The exit was taken back: episodes may start again.
void resume_after_exit_withdrawn(std::string_view why, WatcherSlot& slot = installed_watcher());

// A receiver of the published kind; none always when no watch runs.
[[nodiscard]] base::rt::WatchReceiver<std::optional<SecureDesktopKind>> subscribe_secure_desktop(
    WatcherSlot& slot = installed_watcher());

}  // namespace halvern::core::secure_desktop
