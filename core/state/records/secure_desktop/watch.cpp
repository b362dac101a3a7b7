#include "core/state/records/secure_desktop/watch.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace halvern::core::secure_desktop {

WatcherSlot& installed_watcher() {
    // Never destroyed: its threads may still use it while the process exits.
    static auto* slot = new WatcherSlot;
    return *slot;
}

FinishedEpisode end_secure_desktop_episode(const SecureDesktopEpisode& episode, base::Instant now,
                                           std::string_view why) {
    std::uint64_t duration_ms = 0;
    if (now > episode.started) duration_ms = base::whole_ms(now - episode.started);
    bool capped = duration_ms > kMaxEpisodeMs;
    HLOG_INFO(kSecureDesktopTarget,
              fmt::format("secure desktop episode {}; reported to the server as secure_desktop_ended", why),
              {"kind", kind_text(episode.strongest)}, {"last_kind", kind_text(episode.current)},
              {"duration_ms", duration_ms}, {"capped", capped}, {"session_live", episode.session.has_value()},
              {"session", episode.session.value_or("-")}, {"owner_cue", episode.owner_cue},
              {"game_only", episode.game_only});
    return FinishedEpisode{episode.started_at, episode.strongest, capped ? kMaxEpisodeMs : duration_ms,
                           episode.session, episode.game_only};
}

void queue_secure_desktop_event(const FinishedEpisode& episode, agent_events::QueueSlot& queue) {
    agent_events::SecureDesktopEnded event{episode.desktop, episode.duration_ms, episode.session_id,
                                           episode.game_only};
    auto outcome = agent_events::record_agent_event(event, episode.at, queue);
    if (!outcome || !std::holds_alternative<agent_events::Queued>(*outcome)) {
        HLOG_DEBUG(kSecureDesktopTarget, "secure desktop: the finished episode's event was not queued",
                   {"outcome", agent_events::outcome_text(outcome)});
    }
}

void cut_episode_for_exit(std::string_view why, WatcherSlot& slot) {
    SecureDesktopWatcher* watcher = slot.get();
    if (!watcher) return;
    std::optional<FinishedEpisode> ended;
    {
        std::lock_guard lock(watcher->mutex);
        bool was_exiting = watcher->exiting;
        watcher->exiting = true;
        if (!was_exiting && watcher->episode) {
            SecureDesktopEpisode episode = std::move(*watcher->episode);
            watcher->episode.reset();
            HLOG_INFO(kSecureDesktopTarget, "secure desktop: the agent exits during an episode", {"why", why});
            ended = end_secure_desktop_episode(episode, watcher->clock.now(), "cut by the agent exiting");
        }
    }
    watcher->published.publish(std::nullopt);
    if (ended) queue_secure_desktop_event(*ended, watcher->queue);
}

}  // namespace halvern::core::secure_desktop
