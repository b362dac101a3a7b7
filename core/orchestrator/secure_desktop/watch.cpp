/*
 * Turns repeated readings of the input desktop into episodes: one starts when the input leaves the
 * ordinary desktop, follows changes of kind, and ends when the input is back. A thread made by
 * start_secure_desktop_watch calls poll() over and over, which reads the system first and then
 * updates the shared watcher under its mutex. Other callers reach the same watcher to note live
 * sessions, to lift an exit or to subscribe to the published kind. The episode, the live sessions
 * and the exiting flag are touched here only with that mutex held.
 */
#include "core/orchestrator/secure_desktop/watch.hpp"

#include <thread>

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace halvern::core::secure_desktop {
namespace {

// The enumerators' numeric order is the ranking, lower being stronger, so reordering
// SecureDesktopKind changes which kind an episode reports.
bool earlier(SecureDesktopKind a, SecureDesktopKind b) { return static_cast<int>(a) < static_cast<int>(b); }

}  // namespace

SecureDesktopPoller::SecureDesktopPoller(std::shared_ptr<SecureDesktopWatcher> watcher, DesktopProbe probe,
                                         EventQueuer queue_event)
    : watcher_(std::move(watcher)), probe_(std::move(probe)), queue_event_(std::move(queue_event)) {}

// The cache, the warned calls and the last logged text are used without a lock, so one poller must
// be polled from one thread at a time.
void SecureDesktopPoller::poll() {
    SecureDesktopWatcher& w = *watcher_;
    const base::Instant started = w.clock.now();
    DesktopReading desktop = probe_.probe_input_desktop();
    std::vector<CallFailure> failures = desktop.failures;
    std::optional<SecureDesktopKind> kind;
    std::string text;
    if (desktop.ordinary) {
        text = desktop.seen;
        // Forgets the session's reading, so the next secure desktop is classified afresh and not
        // by an old prompt or lock.
        cache_.reset();
    } else {
        bool published_none = !w.published.current().has_value();
        // The session is read on leaving the ordinary desktop, while nothing is published, and
        // when the reading has reached kReclassifyEvery. Other polls reuse the cached kind and ask
        // only for the input desktop.
        if (!cache_ || published_none || w.clock.now() - cache_->at >= kReclassifyEvery) {
            SessionReading session = probe_.probe_session();
            failures.insert(failures.end(), session.failures.begin(), session.failures.end());
            auto [k, t] = classify_session(session);
            cache_ = SessionCache{w.clock.now(), k, std::move(t)};
        }
        kind = cache_->kind;
        text = desktop.seen + "; " + cache_->text;
    }
    for (const auto& f : failures) {
        // Keyed by the call's name alone: the same call failing later with another error is only
        // traced. The set is not cleared here, even after the call works again.
        if (said_.contains(f.call)) {
            HLOG_TRACE(kSecureDesktopTarget, "secure desktop watch: a Windows call failed again", {"call", f.call},
                       {"error", f.error});
        } else {
            said_.insert(f.call);
            HLOG_WARN(kSecureDesktopTarget,
                      "secure desktop watch: a Windows call failed; the kind is told without it (said once per call)",
                      {"call", f.call}, {"error", f.error});
        }
    }
    // Logs only changes; first_ makes sure that the very first reading is logged whatever it is.
    if (first_ || kind != last_kind_ || text != last_text_) {
        HLOG_DEBUG(kSecureDesktopTarget, "secure desktop watch: the input desktop as seen now",
                   {"kind", kind_text(kind)}, {"why", text}, {"took_ms", base::whole_ms(w.clock.now() - started)});
        first_ = false;
        last_kind_ = kind;
        last_text_ = text;
    }
    // The episode step.
    std::optional<FinishedEpisode> ended;
    std::optional<SecureDesktopKind> current;
    {
        const base::Instant now = w.clock.now();
        const std::uint64_t wall = base::unix_ms_now(w.clock);
        std::lock_guard lock(w.mutex);
        // During an exit no episode may start, change or end, so a poll can't reopen the one that
        // the exit has cut.
        if (!w.exiting) {
            if (!w.episode && kind) {
                SecureDesktopEpisode e;
                // A session already live is taken at the start; otherwise note_live_sessions may
                // fill it in later.
                if (!w.live_sessions.empty()) e.session = w.live_sessions.front();
                e.started = now;
                e.started_at = wall;
                // Called with the mutex held, so the callback must not call anything that takes
                // it, such as note_live_sessions.
                e.game_only = w.game_only ? w.game_only() : false;
                e.current = e.strongest = *kind;
                HLOG_INFO(kSecureDesktopTarget,
                          "secure desktop episode started: the PC's input is on a Windows secure desktop (a UAC "
                          "prompt, the lock screen or another); the picture stays on its last frame and input does "
                          "not reach the PC until it is back",
                          {"kind", kind_text(*kind)}, {"session_live", e.session.has_value()},
                          {"session", e.session.value_or("-")}, {"game_only", e.game_only});
                w.episode = std::move(e);
            } else if (w.episode && kind && *kind != w.episode->current) {
                HLOG_DEBUG(kSecureDesktopTarget, "secure desktop: the input moved to another secure desktop; the same episode goes on",
                           {"from", kind_text(w.episode->current)}, {"to", kind_text(*kind)},
                           {"for_ms", base::whole_ms(now - w.episode->started)});
                w.episode->current = *kind;
                // The strongest kind only moves up: Uac followed by Lock leaves Uac here while
                // `current` becomes Lock.
                if (earlier(*kind, w.episode->strongest)) w.episode->strongest = *kind;
            } else if (w.episode && !kind) {
                SecureDesktopEpisode e = std::move(*w.episode);
                w.episode.reset();
                ended = end_secure_desktop_episode(e, now, "ended: the input is back on the ordinary desktop");
            }
        }
        if (w.episode) current = w.episode->current;
    }
    // Publishing and queueing wait until the mutex is released, using the copies made under it. An
    // unchanged kind is not published again.
    if (w.published.current() != current) w.published.publish(current);
    if (ended) queue_event_(*ended);
}

// Returns true only if a thread was started and the watcher installed. Each refusal leaves the
// slot as it was.
bool start_secure_desktop_watch(WatchStart start, WatcherSlot& slot) {
    auto session = start.system->process_session_id();
    if (!session) {
        HLOG_INFO(kSecureDesktopTarget, fmt::format("secure desktop watch not started: {}", session.error().display()));
        return false;
    }
    if (*session == 0) {
        HLOG_INFO(kSecureDesktopTarget,
                  "secure desktop watch not started: this process runs in Windows' session 0 (a service or a remote "
                  "shell), which has no person's desktop");
        return false;
    }
    HLOG_DEBUG(kSecureDesktopTarget, "secure desktop watch: this process's Windows session", {"session", *session});
    if (slot.get()) {
        HLOG_WARN(kSecureDesktopTarget, "secure desktop: a watcher was installed already; that one stays");
        return false;
    }
    auto watcher = std::make_shared<SecureDesktopWatcher>(*start.queue, *start.clock);
    watcher->game_only = start.game_only;
    agent_events::QueueSlot* queue = start.queue;
    // The loop has no end, so the queue and the system, held by pointer and by reference, must
    // live as long as the thread. The poller and the watcher are kept alive by the thread's body
    // itself.
    auto poller = std::make_shared<SecureDesktopPoller>(
        watcher, DesktopProbe(*start.system, *session),
        [queue](const FinishedEpisode& e) { queue_secure_desktop_event(e, *queue); });
    auto sleep = start.sleep ? start.sleep : [](base::Duration d) { std::this_thread::sleep_for(d); };
    auto started = start.start_thread("secure-desktop", [poller, sleep] {
        for (;;) {
            poller->poll();
            sleep(kPollEvery);
        }
    });
    if (!started) {
        HLOG_WARN(kSecureDesktopTarget,
                  fmt::format("secure desktop watch not started: no thread ({})", started.error().display()));
        return false;
    }
    // Set only once the thread has started, so a failed start leaves no watcher in the slot that
    // nobody polls.
    slot.set(watcher);
    HLOG_INFO(kSecureDesktopTarget, "secure desktop watch started", {"every_ms", 250}, {"reclassify_ms", 2000});
    return true;
}

// `live` replaces the stored list even when no episode runs, because the next one takes its
// session from there.
std::optional<OwnerCue> note_live_sessions(SecureDesktopWatcher& w, const std::vector<std::string>& live,
                                           bool server_takes_secure_desktop, base::Instant now) {
    std::lock_guard lock(w.mutex);
    w.live_sessions = live;
    if (!w.episode) return std::nullopt;
    auto& e = *w.episode;
    // The first session adopted stays for the whole episode, even if it later drops out of the
    // list.
    if (!e.session && !live.empty()) {
        HLOG_DEBUG(kSecureDesktopTarget,
                   "secure desktop: a session became live during the episode; the episode is told with it",
                   {"session", live.front()}, {"for_ms", base::whole_ms(now - e.started)});
        e.session = live.front();
    }
    // The cue is given once per episode. The mark is set only when all conditions hold, so calls
    // that come too early or without server support don't use it up. The caller must act on the
    // returned cue, as it is not repeated.
    if (server_takes_secure_desktop && !live.empty() && !e.owner_cue && now - e.started >= kOwnerCueAfter) {
        e.owner_cue = true;
        return OwnerCue{live.front(), e.current, base::whole_ms(now - e.started)};
    }
    return std::nullopt;
}

void resume_after_exit_withdrawn(std::string_view why, WatcherSlot& slot) {
    SecureDesktopWatcher* w = slot.get();
    if (!w) return;
    bool was = false;
    {
        std::lock_guard lock(w->mutex);
        // Fetches the old value while clearing it, so a second call, or one without an exit under
        // way, logs nothing.
        was = std::exchange(w->exiting, false);
    }
    if (was) {
        HLOG_INFO(kSecureDesktopTarget, "secure desktop watch: the exit was taken back; observing again", {"why", why});
    }
}

base::rt::WatchReceiver<std::optional<SecureDesktopKind>> subscribe_secure_desktop(WatcherSlot& slot) {
    if (SecureDesktopWatcher* w = slot.get()) return w->published.subscribe();
    // One shared channel for all who subscribe before a watcher is installed. Their receivers stay
    // on it and don't move to a watcher set later, so subscribe after the start to see its kinds.
    static auto* none = new PublishedKind;  // never destroyed: always none
    return none->subscribe();
}

}  // namespace halvern::core::secure_desktop
