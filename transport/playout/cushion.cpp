// The cushion: a raised playout min for a Chromium viewer that keeps freezing
// on a path that loses nothing, sized from the viewer's own jitter-buffer
// targets, grown on freezes its size missed and released by a calm or by
// freezes no cushion within the ceiling would cover.

#include <algorithm>
#include <cmath>

#include "transport/playout/controller.hpp"
#include "transport/playout/playout_math.hpp"

namespace halvern::transport::playout {
namespace {

using namespace std::chrono_literals;
using detail::kSettleMs;
using detail::kTarget;
using detail::opt;
using detail::since;
using detail::whole_ms;
using detail::whole_secs;

constexpr std::uint64_t kFreezeMaxMs = 1000;
constexpr std::uint64_t kGuardMs = 3000;
constexpr std::uint64_t kWarmupMs = 15000;
constexpr std::uint64_t kSlackMs = 34;
constexpr std::uint64_t kLookbackMs = 2500;
constexpr std::uint64_t kCeilingMs = 120;
constexpr std::uint64_t kFreezeGapMs = 167;
constexpr std::uint64_t kStallWindowS = 30;
constexpr std::size_t kNeeded = 3;
constexpr double kHeadroomMs = 40.0;
constexpr std::uint64_t kCushionMinMs = 50;
constexpr std::uint64_t kCushionMaxMs = 120;
constexpr std::uint64_t kGrowMs = 20;
constexpr std::size_t kReleaseAt = 7;
constexpr std::uint64_t kCalmS = 60;
constexpr std::uint64_t kRearmS = 300;
constexpr auto kKeyframeEpisode = 1500ms;
constexpr std::size_t kStallRingCap = 128;
constexpr std::size_t kUncoverableRingCap = 64;

std::string_view stall_kind(const Stall& s) { return s.kind == Stall::Kind::freeze ? "freeze" : "keyframe_request"; }

}  // namespace

std::uint64_t PlayoutController::count_recent_stalls(Instant now) const {
    return static_cast<std::uint64_t>(std::count_if(stall_ring_.begin(), stall_ring_.end(), [&](const StallEntry& e) {
        return whole_secs(since(now, e.at)) < kStallWindowS;
    }));
}

void PlayoutController::prune_stalls(Instant now) {
    while (!stall_ring_.empty() && whole_secs(since(now, stall_ring_.front().at)) >= kStallWindowS) stall_ring_.pop_front();
}

void PlayoutController::push_stall(Instant now, Stall stall) {
    stall_ring_.push_back({now, stall});
    if (stall_ring_.size() > kStallRingCap) {
        stall_ring_.pop_front();
        if (!stall_cap_noted_) {
            stall_cap_noted_ = true;
            HLOG_DEBUG(kTarget, "playout cushion: the stall ring is full; the oldest stall leaves it",
                       {"cap", kStallRingCap});
        }
    }
    prune_stalls(now);
}

void PlayoutController::push_uncoverable(Instant now) {
    uncoverable_ring_.push_back(now);
    if (uncoverable_ring_.size() > kUncoverableRingCap) {
        uncoverable_ring_.pop_front();
        if (!uncoverable_cap_noted_) {
            uncoverable_cap_noted_ = true;
            HLOG_DEBUG(kTarget, "playout cushion: the uncoverable ring is full; the oldest entry leaves it",
                       {"cap", kUncoverableRingCap});
        }
    }
    while (!uncoverable_ring_.empty() && whole_secs(since(now, uncoverable_ring_.front())) >= kStallWindowS) {
        uncoverable_ring_.pop_front();
    }
}

void PlayoutController::note_keyframe_request(Instant now) {
    const std::optional<Instant> previous = last_keyframe_request_at_;
    last_keyframe_request_at_ = now;
    if (previous && since(now, *previous) < kKeyframeEpisode) {
        HLOG_TRACE(kTarget, "keyframe request repeating an episode: not another stall",
                   {"since_ms", whole_ms(since(now, *previous))});
        return;
    }
    note_stall(now, Stall{Stall::Kind::keyframe_request, 1, std::nullopt});
}

void PlayoutController::note_stall(Instant now, Stall stall) {
    const bool freeze = stall.kind == Stall::Kind::freeze;
    const std::uint64_t freeze_ms = stall.freeze_ms.value_or(0);
    const std::string_view phase = phase_name(phase_);

    // 1. Too long to be jitter: the path stopped.
    if (freeze && freeze_ms > kFreezeMaxMs) {
        HLOG_DEBUG(kTarget,
                   "playout cushion: a freeze too long to be jitter (an outage or a stalled sender), not counted as a "
                   "stall",
                   {"stall", stall_kind(stall)}, {"freezes", stall.freezes}, {"freeze_ms", freeze_ms},
                   {"max_ms", kFreezeMaxMs}, {"phase", phase});
        note_outage_sign(now, {OutageSign::Kind::freeze, freeze_ms});
        return;
    }
    // 2. Right after loss: the hold answers it.
    if (last_lossy_at_ && whole_secs(since(now, *last_lossy_at_)) < kGuardMs / 1000) {
        HLOG_DEBUG(kTarget,
                   "playout cushion: a stall right after a lossy report is the loss's, not counted (the hold answers "
                   "loss)",
                   {"stall", stall_kind(stall)}, {"freezes", stall.freezes}, opt("freeze_ms", stall.freeze_ms),
                   {"since_loss_ms", whole_ms(since(now, *last_lossy_at_))}, {"guard_ms", kGuardMs}, {"phase", phase});
        return;
    }
    // 3. Only Chromium gets a cushion.
    if (!engine_) {
        HLOG_TRACE(kTarget, "playout cushion: a stall before the viewer's engine is known, not counted",
                   {"stall", stall_kind(stall)});
        return;
    }
    if (*engine_ != ViewerEngine::chromium) {
        if (!non_chromium_noted_) {
            non_chromium_noted_ = true;
            HLOG_DEBUG(kTarget,
                       "playout cushion: the viewer stalls on a smooth path, but its engine is not Chromium, so it "
                       "gets no cushion (a raised min must never come back to zero there: WebKit froze each time it "
                       "did after a hold); said once a session",
                       {"engine", engine_name(*engine_)}, {"stall", stall_kind(stall)},
                       opt("freeze_ms", stall.freeze_ms), {"phase", phase});
        }
        return;
    }
    // 4. The outage's own stalls.
    if (outage_) {
        HLOG_DEBUG(kTarget,
                   "playout cushion: a stall during an outage, or before it has settled, is the outage's, not counted",
                   {"stall", stall_kind(stall)}, {"freezes", stall.freezes}, opt("freeze_ms", stall.freeze_ms),
                   {"outage", sign_name(outage_->first.kind)}, {"outage_ms", whole_ms(since(now, outage_->first_at))},
                   {"since_sign_ms", whole_ms(since(now, outage_->last_at))}, {"settle_ms", kSettleMs},
                   {"phase", phase});
        return;
    }
    // 5. The connection's ramp.
    if (!media_start_at_ || whole_secs(since(now, *media_start_at_)) <= (kWarmupMs / 1000) - 1) {
        std::optional<std::uint64_t> media_ms;
        if (media_start_at_) media_ms = whole_ms(since(now, *media_start_at_));
        HLOG_DEBUG(kTarget,
                   "playout cushion: a stall in the first seconds of media is the connection's ramp, not the path's "
                   "jitter: not counted",
                   {"stall", stall_kind(stall)}, {"freezes", stall.freezes}, opt("freeze_ms", stall.freeze_ms),
                   opt("media_ms", media_ms), {"warmup_ms", kWarmupMs}, {"phase", phase});
        return;
    }
    // 6. Our own sender paused for as long.
    if (freeze) {
        if (const auto gap = largest_write_gap(now); gap && *gap + kSlackMs >= freeze_ms) {
            HLOG_DEBUG(kTarget,
                       "playout cushion: a freeze our own sender explains \xE2\x80\x94 no frame was written for as "
                       "long (a still screen, an encoder pause, frames withheld), not the path's jitter: not counted",
                       {"stall", stall_kind(stall)}, {"freezes", stall.freezes}, {"freeze_ms", freeze_ms},
                       {"write_gap_ms", *gap}, {"slack_ms", kSlackMs}, {"lookback_ms", kLookbackMs},
                       {"phase", phase});
            return;
        }
    }
    // 7. Would any cushion within the ceiling have covered it?
    const std::uint64_t under_ms = std::min(min_ms_, cushion_ ? cushion_->cushion_ms : kCeilingMs);
    std::optional<std::uint64_t> left_at_ceiling_ms;
    bool coverable = true;
    if (freeze) {
        const std::uint64_t room = kCeilingMs - std::min(under_ms, kCeilingMs);
        left_at_ceiling_ms = freeze_ms > room ? freeze_ms - room : 0;
        coverable = *left_at_ceiling_ms < kFreezeGapMs;
        if (!coverable && !cushion_) {
            HLOG_DEBUG(kTarget,
                       "playout cushion: a freeze no cushion within the ceiling would have covered (what it measured, "
                       "less the rest of the way to the ceiling, is still a freeze): not counted towards one",
                       {"stall", stall_kind(stall)}, {"freezes", stall.freezes}, {"freeze_ms", freeze_ms},
                       {"under_ms", under_ms}, {"left_at_ceiling_ms", *left_at_ceiling_ms},
                       {"freeze_gap_ms", kFreezeGapMs}, {"ceiling_ms", kCeilingMs},
                       {"stalls", count_recent_stalls(now)}, {"phase", phase});
            return;
        }
    }

    push_stall(now, stall);
    const std::size_t stalls = stall_ring_.size();

    if (!cushion_) {
        if (released_cushion_) {
            const std::uint64_t since_release_s = whole_secs(since(now, released_cushion_->released_at));
            if (since_release_s < kRearmS) {
                engage_cushion(now, stall, released_cushion_);
                return;
            }
            HLOG_DEBUG(kTarget,
                       "playout cushion: its last release is older than the rearm window, so this stall starts a new "
                       "count",
                       {"stall", stall_kind(stall)}, {"since_release_s", since_release_s}, {"rearm_s", kRearmS},
                       {"released_size_ms", released_cushion_->released_size_ms});
            released_cushion_.reset();
        }
        if (stalls >= kNeeded) {
            engage_cushion(now, stall, std::nullopt);
        } else {
            HLOG_DEBUG(kTarget, "playout cushion: a stall on a smooth path, not yet recurring: no cushion",
                       {"stall", stall_kind(stall)}, {"freezes", stall.freezes}, opt("freeze_ms", stall.freeze_ms),
                       {"stalls", stalls}, {"needed", kNeeded}, {"window_s", kStallWindowS}, {"phase", phase});
        }
        return;
    }

    // A stall under the cushion.
    Cushion& c = *cushion_;
    c.calm_since = now;
    ++c.stalls_while_on;
    const std::uint64_t from_ms = c.cushion_ms;
    bool heading_covers = false;
    if (freeze) {
        const std::uint64_t room = c.cushion_ms - std::min(under_ms, c.cushion_ms);
        heading_covers = (freeze_ms > room ? freeze_ms - room : 0) < kFreezeGapMs;
    }
    const bool in_cushion = phase_ == PlayoutPhase::cushion;
    bool grew = false;
    if (freeze && in_cushion && c.cushion_ms < kCeilingMs && coverable && !heading_covers) {
        c.cushion_ms = std::min<std::uint64_t>(c.cushion_ms, 100) + kGrowMs;
        target_min_ms_ = c.cushion_ms;
        ramp_pending_ = true;
        uncoverable_ring_.clear();
        grew = true;
    } else if (freeze) {
        if (coverable) {
            if (in_cushion) uncoverable_ring_.clear();
        } else if (in_cushion) {
            push_uncoverable(now);
        }
    }
    const std::size_t uncoverable = uncoverable_ring_.size();
    std::string_view text;
    if (grew) {
        text = "a stall under the cushion that a larger one would have covered: it grows (and the calm starts again)";
    } else if (!in_cushion) {
        text = "a stall while a hold is the pair in force: the cushion stays on, unchanged (the calm starts again)";
    } else if (uncoverable >= kReleaseAt) {
        text = "one more stall under the cushion that no cushion within the ceiling would have covered, and enough of "
               "them within the window with none it could have since: it is released";
    } else if (c.cushion_ms >= kCeilingMs) {
        text = "a stall under the cushion, already at its ceiling: kept (the calm starts again)";
    } else if (heading_covers) {
        text = "a stall under the cushion while it ramps, which the size it is heading for covers: kept, not grown "
               "(the calm starts again)";
    } else if (!freeze) {
        text = "a stall under the cushion (a keyframe request, no length to judge): kept, not grown (the calm starts "
               "again)";
    } else {
        text = "a stall under the cushion that no cushion within the ceiling would have covered: kept, not grown (the "
               "calm starts again)";
    }
    HLOG_DEBUG(kTarget, std::string("playout cushion: ") + std::string(text), {"stall", stall_kind(stall)},
               {"freezes", stall.freezes}, opt("freeze_ms", stall.freeze_ms), {"stalls", stalls},
               {"stalls_since_on", c.stalls_while_on}, {"cushion_ms", c.cushion_ms}, {"from_ms", from_ms},
               {"under_ms", under_ms}, opt("left_at_ceiling_ms", left_at_ceiling_ms), {"freeze_gap_ms", kFreezeGapMs},
               {"grow_ms", kGrowMs}, {"uncoverable", uncoverable}, {"release_at", kReleaseAt},
               {"window_s", kStallWindowS}, {"phase", phase_name(phase_)}, {"calm_s", kCalmS});
    if (in_cushion && uncoverable >= kReleaseAt) release_uncoverable(now, uncoverable);
}

void PlayoutController::engage_cushion(Instant now, const Stall& stall, std::optional<ReleasedCushion> relapse) {
    // 1–3. The size: the viewer's peak target over the window plus headroom.
    prune_jitter_samples(now);
    std::optional<double> peak;
    for (const auto& s : jitter_ring_) peak = peak ? std::max(*peak, s.target_ms) : s.target_ms;
    std::uint64_t sized_ms = kCushionMinMs;
    if (peak) {
        const double s = *peak + kHeadroomMs;
        if (s > 0.0) {
            sized_ms = std::clamp(detail::up10(static_cast<std::uint64_t>(std::ceil(s))), kCushionMinMs,
                                  kCushionMaxMs);
        }
    }
    const std::uint64_t size_ms = relapse ? std::max(relapse->released_size_ms, sized_ms) : sized_ms;
    const std::size_t stalls = stall_ring_.size();
    const auto freezes = static_cast<std::size_t>(std::count_if(
        stall_ring_.begin(), stall_ring_.end(), [](const StallEntry& e) { return e.stall.kind == Stall::Kind::freeze; }));
    released_cushion_.reset();
    uncoverable_ring_.clear();
    std::string msg = "playout cushion sized: ";
    msg += relapse ? "re-engaged on the first stall since its calm released it, within the rearm window (the calm "
                     "passed because it was absorbing the spikes), at the larger of the size it was released at and "
                     "the viewer's peak jitter-buffer target over the window on the smooth clean pair, plus the "
                     "headroom, within the bounds"
                   : "the viewer's peak jitter-buffer target over the window on the smooth clean pair, plus the "
                     "headroom, within the bounds";
    if (!peak) msg += " (no such report in the window: the smallest)";
    std::optional<std::uint64_t> released_size_ms;
    std::optional<std::uint64_t> since_release_s;
    if (relapse) {
        released_size_ms = relapse->released_size_ms;
        since_release_s = whole_secs(since(now, relapse->released_at));
    }
    HLOG_DEBUG(kTarget, std::move(msg), {"stall", stall_kind(stall)}, {"stalls", stalls}, {"freezes", freezes},
               {"keyframe_requests", stalls - freezes}, {"window_s", kStallWindowS}, opt("peak_viewer_target_ms", peak),
               {"jitter_samples", jitter_ring_.size()}, {"headroom_ms", 40}, {"min_ms", kCushionMinMs},
               {"max_ms", kCushionMaxMs}, {"sized_ms", sized_ms}, {"size_ms", size_ms},
               {"relapse", relapse.has_value()}, opt("released_size_ms", released_size_ms),
               opt("since_release_s", since_release_s), {"rearm_s", kRearmS}, {"phase", phase_name(phase_)});
    cushion_ = Cushion{size_ms, stalls, now, now};
    switch (phase_) {
        case PlayoutPhase::clean: {
            const std::uint64_t from_min = min_ms_;
            const std::uint64_t from_max = max_ms_;
            phase_ = PlayoutPhase::cushion;
            target_min_ms_ = size_ms;
            max_ = 0.0;
            ramp_pending_ = true;
            if (relapse) {
                log_playout_change(now, PlayoutPhase::clean, from_min, from_max, "relapse",
                                   "the viewer froze again soon after the cushion's calm released it, so the cushion "
                                   "is back at once: min ramps to target_min_ms (the size it was released at, or a "
                                   "fresh sizing if larger), max pinned to it (a Chromium viewer)");
            } else {
                log_playout_change(now, PlayoutPhase::clean, from_min, from_max, "stalls",
                                   "the viewer keeps freezing on a smooth path, with no loss, so frames get a cushion: "
                                   "min ramps to target_min_ms (sized from the viewer's jitter), max pinned to it (a "
                                   "Chromium viewer; released after calm_s without a stall)");
            }
            break;
        }
        case PlayoutPhase::holding: {
            const std::uint64_t from_target = target_min_ms_;
            target_min_ms_ = hold_target();
            HLOG_DEBUG(kTarget,
                       "playout cushion on under a hold: the hold stays the pair (the larger min wins), and the "
                       "cushion takes over when it ends",
                       {"cushion_ms", size_ms}, {"target_min_ms", target_min_ms_}, {"from_target_ms", from_target});
            break;
        }
        case PlayoutPhase::releasing:
        case PlayoutPhase::cushion:
            HLOG_DEBUG(kTarget, "playout cushion on in a phase that does not take it: the pair is unchanged",
                       {"phase", phase_name(phase_)}, {"cushion_ms", size_ms});
            break;
    }
}

void PlayoutController::check_calm(Instant now) {
    if (!cushion_ || whole_secs(since(now, cushion_->calm_since)) < kCalmS) return;
    const Cushion c = *cushion_;
    cushion_.reset();
    uncoverable_ring_.clear();
    released_cushion_ = ReleasedCushion{c.cushion_ms, now};
    const std::uint64_t on_for_s = whole_secs(since(now, c.on_since));
    const std::uint64_t calm_ms = whole_ms(since(now, c.calm_since));
    switch (phase_) {
        case PlayoutPhase::cushion: {
            const std::uint64_t from_min = min_ms_;
            const std::uint64_t from_max = max_ms_;
            phase_ = PlayoutPhase::clean;
            target_min_ms_ = 0;
            ramp_pending_ = true;
            HLOG_DEBUG(kTarget,
                       "playout cushion released: no stall for the whole calm (the first stall within rearm_s puts it "
                       "back at this size)",
                       {"cushion_ms", c.cushion_ms}, {"on_for_s", on_for_s}, {"stalls_while_on", c.stalls_while_on},
                       {"calm_ms", calm_ms}, {"rearm_s", kRearmS});
            log_playout_change(now, PlayoutPhase::cushion, from_min, from_max, "calm",
                               "no stall on the smooth path for the whole calm, so the cushion is released: frames are "
                               "rendered as soon as they are decodable again (a Chromium viewer: min and max ramp down "
                               "together to (0, 50))");
            break;
        }
        case PlayoutPhase::holding: {
            const std::uint64_t from_target = target_min_ms_;
            target_min_ms_ = hold_target();
            HLOG_DEBUG(kTarget,
                       "playout cushion released under a hold: no stall for the whole calm, so the hold ends at the "
                       "clean pair",
                       {"cushion_ms", c.cushion_ms}, {"on_for_s", on_for_s}, {"stalls_while_on", c.stalls_while_on},
                       {"calm_ms", calm_ms}, {"phase", phase_name(phase_)}, {"target_min_ms", target_min_ms_},
                       {"from_target_ms", from_target});
            break;
        }
        case PlayoutPhase::clean:
        case PlayoutPhase::releasing:
            HLOG_DEBUG(kTarget,
                       "playout cushion released: no stall for the whole calm, while an outage had it out of the pair "
                       "(nothing to re-arm when the outage is over)",
                       {"cushion_ms", c.cushion_ms}, {"on_for_s", on_for_s}, {"stalls_while_on", c.stalls_while_on},
                       {"calm_ms", calm_ms}, {"phase", phase_name(phase_)},
                       {"outage", outage_ ? sign_name(outage_->first.kind) : std::string_view("-")},
                       {"rearm_s", kRearmS});
            break;
    }
}

void PlayoutController::release_uncoverable(Instant now, std::uint64_t uncoverable) {
    const Cushion c = *cushion_;
    cushion_.reset();
    const std::uint64_t over_ms = uncoverable_ring_.empty() ? 0 : whole_ms(since(now, uncoverable_ring_.front()));
    uncoverable_ring_.clear();
    stall_ring_.clear();
    released_cushion_.reset();
    const PlayoutPhase from = phase_;
    const std::uint64_t from_min = min_ms_;
    const std::uint64_t from_max = max_ms_;
    phase_ = PlayoutPhase::clean;
    target_min_ms_ = 0;
    ramp_pending_ = true;
    HLOG_DEBUG(kTarget,
               "playout cushion released: the path keeps freezing under it past what any cushion within the ceiling "
               "covers, so it only adds latency; no relapse \xE2\x80\x94 the next one takes `needed` stalls it could "
               "cover, counted afresh",
               {"cushion_ms", c.cushion_ms}, {"on_for_s", whole_secs(since(now, c.on_since))},
               {"stalls_while_on", c.stalls_while_on}, {"uncoverable", uncoverable}, {"over_ms", over_ms},
               {"window_s", kStallWindowS}, {"needed", kNeeded});
    log_playout_change(now, from, from_min, from_max, "uncoverable",
                       "the viewer keeps freezing under the cushion for longer than any cushion within the ceiling "
                       "would cover, so the cushion is released: frames are rendered as soon as they are decodable "
                       "again (a Chromium viewer: min and max ramp down together to (0, 50))");
}

}  // namespace halvern::transport::playout
