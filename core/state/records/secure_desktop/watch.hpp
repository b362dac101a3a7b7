#pragma once
// The part of the secure-desktop watch that the exit path needs: the
// process-wide watcher with its episode and its exiting mark, the kind it
// publishes to every session, and the ending of an episode with its agent
// event. The polling thread itself belongs to capture.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/watch.hpp"
#include "base/set_once.hpp"
#include "base/time.hpp"
#include "core/state/records/agent_events/queue.hpp"
#include "core/state/records/secure_desktop_kind.hpp"

namespace halvern::core::secure_desktop {

// Episodes are reported at most this long (thirty days).
inline constexpr std::uint64_t kMaxEpisodeMs = 2'592'000'000;

struct SecureDesktopEpisode {
    std::optional<std::string> session;  // the live session it is told with
    base::Instant started{};
    std::uint64_t started_at = 0;  // Unix ms
    bool game_only = false;
    bool owner_cue = false;
    SecureDesktopKind current = SecureDesktopKind::Other;
    SecureDesktopKind strongest = SecureDesktopKind::Other;
};

// What the agent-event queue is handed.
struct FinishedEpisode {
    std::uint64_t at = 0;
    SecureDesktopKind desktop = SecureDesktopKind::Other;
    std::uint64_t duration_ms = 0;  // capped
    std::optional<std::string> session_id;
    bool game_only = false;
};

// The kind the input's secure desktop has now, none for the ordinary
// desktop; every change moves the version on and wakes the observers, which
// wait on a receiver (a session's heartbeat awaits it in its task).
class PublishedKind {
public:
    void publish(std::optional<SecureDesktopKind> kind) { watch_.send(kind); }
    [[nodiscard]] std::optional<SecureDesktopKind> current() const { return watch_.get(); }
    [[nodiscard]] std::uint64_t version() const { return watch_.version(); }
    [[nodiscard]] base::rt::WatchReceiver<std::optional<SecureDesktopKind>> subscribe() const {
        return watch_.subscribe();
    }

private:
    base::rt::Watch<std::optional<SecureDesktopKind>> watch_{std::nullopt};
};

class SecureDesktopWatcher {
public:
    explicit SecureDesktopWatcher(agent_events::QueueSlot& queue = agent_events::installed_queue(),
                                  const base::Clock& clock = base::system_clock())
        : queue(queue), clock(clock) {}

    agent_events::QueueSlot& queue;
    const base::Clock& clock;
    // Whether game-only mode is on in the settings (asked when an episode
    // starts); none answers off.
    std::function<bool()> game_only;

    // The watcher's lock and what it guards.
    std::mutex mutex;
    std::vector<std::string> live_sessions;
    std::optional<SecureDesktopEpisode> episode;
    bool exiting = false;  // set once the agent exits; no episode starts then

    PublishedKind published;
};

using WatcherSlot = base::SetOnce<SecureDesktopWatcher>;
// The running watch; empty before it starts (or when it never does).
[[nodiscard]] WatcherSlot& installed_watcher();

// Closes an episode taken out of the watcher, logs it and gives what is
// reported. Never fails.
[[nodiscard]] FinishedEpisode end_secure_desktop_episode(const SecureDesktopEpisode& episode, base::Instant now,
                                                         std::string_view why);

// Queues the `secure_desktop_ended` event of a finished episode.
void queue_secure_desktop_event(const FinishedEpisode& episode,
                                agent_events::QueueSlot& queue = agent_events::installed_queue());

// The agent exits: marks the watcher, cuts a live episode short and reports
// it, and publishes none. Nothing when no watch runs.
void cut_episode_for_exit(std::string_view why, WatcherSlot& slot = installed_watcher());

}  // namespace halvern::core::secure_desktop
