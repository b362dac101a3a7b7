/*
 * Turns the sender's stats and the viewer's reports into a playout phase and a target for the
 * minimum delay, with which frames are held back against loss or jitter. playout_on_stats drives
 * it: each call updates the round-trip envelope, the window of lossy intervals and the signs of an
 * outage, then picks the next phase. The viewer's side comes in through note_viewer_engine and
 * note_viewer_freezes, which settle how a hold is released, collect jitter samples and turn freeze
 * counters into stalls. Both sides share the outage record: while it exists the cushion keeps its
 * size but adds nothing to the target, and check_outage_over ends it once receiver, viewer and
 * media flow have all recovered.
 */
#include "transport/playout/controller.hpp"

#include <algorithm>
#include <cmath>

#include "transport/playout/playout_math.hpp"
#include "transport/playout/settings.hpp"

namespace halvern::transport::playout {
namespace {

using namespace std::chrono_literals;
using detail::kSettleMs;
using detail::kTarget;
using detail::opt;
using detail::since;
using detail::whole_ms;
using detail::whole_secs;

constexpr std::uint64_t kWindowS = PlayoutSettings::window_s;
constexpr std::size_t kLossyToHold = PlayoutSettings::lossy_reports_to_hold;
// Added to the envelope in hold_target before the ceiling is applied, so a resend that takes one
// envelope's time still has 30 ms in hand.
constexpr std::uint64_t kHoldOffsetMs = 30;
constexpr std::uint64_t kLossyMaxMs = PlayoutSettings::lossy_max_ms;
// Stands in for the whole hold while no envelope exists, as at the start or after
// forget_round_trip. Neither the offset nor the ceiling is applied to it.
constexpr std::uint64_t kHoldWithoutRttMs = 150;
// Milliseconds of envelope lost per second of elapsed time, so the fall does not depend on how
// often stats arrive: from 400 ms down to 100 ms takes 15 s.
constexpr double kEnvelopeDecayPerS = 20.0;
constexpr std::uint64_t kBacklogMs = 2000;
// Consecutive stats intervals, each with frames written but no receiver report, before silence
// counts as an outage sign. One missing report is not enough.
constexpr std::uint32_t kSilenceNeeded = 2;
constexpr auto kFlowing = 500ms;
constexpr double kJitterTargetMaxMs = 60000.0;
constexpr std::uint64_t kJitterWindowS = 30;
constexpr std::uint64_t kCleanForSampleS = 2;
// Bounds the ring by count, on top of the kJitterWindowS bound by age, so a viewer that reports
// very often cannot make it grow without limit.
constexpr std::size_t kJitterRingCap = 64;


// The meaning of sign.value depends on the kind: a count of silent intervals, a round trip or a
// freeze length. The key chosen here tells the log reader which. The switch has no default, so a
// compiler with switch warnings on can point at a kind added later.
log::Field sign_field(const OutageSign& sign) {
    switch (sign.kind) {
        case OutageSign::Kind::silence: return {"silent_reports", sign.value};
        case OutageSign::Kind::backlog: return {"rtt_ms", sign.value};
        case OutageSign::Kind::freeze: break;
    }
    return {"freeze_ms", sign.value};
}

// An empty optional compares unequal to chromium, so an engine not yet known reads as "careful".
// That matches the holding case in playout_on_stats, which also releases slowly until Chromium is
// confirmed.
std::string_view release_word(std::optional<ViewerEngine> engine) {
    return engine == ViewerEngine::chromium ? "fast" : "careful";
}

std::string_view engine_text(std::optional<ViewerEngine> engine) { return engine ? engine_name(*engine) : "-"; }

}  // namespace

std::string_view phase_name(PlayoutPhase phase) {
    switch (phase) {
        case PlayoutPhase::clean: return "clean";
        case PlayoutPhase::holding: return "holding";
        case PlayoutPhase::releasing: return "releasing";
        case PlayoutPhase::cushion: break;
    }
    return "cushion";
}

// No stage means a release has begun but no step of it has recorded one: playout_on_stats clears
// release_stage_ when it enters the releasing phase.
std::string_view stage_name(std::optional<ReleaseStage> stage) {
    if (!stage) return "start";
    switch (*stage) {
        case ReleaseStage::following: return "following the viewer's buffer";
        case ReleaseStage::held: return "max held: no fresh viewer report";
        case ReleaseStage::parked: break;
    }
    return "parked at the min floor";
}

std::string_view sign_name(OutageSign::Kind kind) {
    switch (kind) {
        case OutageSign::Kind::silence: return "silence";
        case OutageSign::Kind::backlog: return "backlog";
        case OutageSign::Kind::freeze: break;
    }
    return "freeze";
}

// Measured from the last jitter-buffer target that note_viewer_engine accepted. Reports with no
// target or one out of range leave the time alone, so the age keeps growing through them.
std::optional<std::uint64_t> PlayoutController::viewer_report_age_ms(Instant now) const {
    if (!viewer_target_at_) return std::nullopt;
    return whole_ms(since(now, *viewer_target_at_));
}

std::optional<std::uint64_t> PlayoutController::rtt_envelope_rounded_ms() const {
    if (!rtt_envelope_ms_) return std::nullopt;
    return detail::round_ms(*rtt_envelope_ms_);
}

std::optional<std::uint64_t> PlayoutController::cushion_ms() const {
    if (!cushion_) return std::nullopt;
    return cushion_->cushion_ms;
}

std::optional<OutageSign::Kind> PlayoutController::outage_first_sign() const {
    if (!outage_) return std::nullopt;
    return outage_->first.kind;
}

// What the cushion adds to the target at this moment, as against cushion_ms(), which gives its
// size. During an outage it is 0 although cushion_ is still set, and this is how the cushion
// leaves a hold without being forgotten.
std::uint64_t PlayoutController::cushion_in_pair_ms() const {
    return cushion_ && !outage_ ? cushion_->cushion_ms : 0;
}

// Narrower than the cushion being on: under a hold cushion_ may be set and raise the target while
// the phase is holding, and then this is false.
bool PlayoutController::cushion_in_force() const { return cushion_ && phase_ == PlayoutPhase::cushion; }

// The ceiling applies to the round-trip part alone. The cushion is compared afterwards, so a
// cushion larger than kLossyMaxMs still wins.
std::uint64_t PlayoutController::hold_target() const {
    std::uint64_t target = kHoldWithoutRttMs;
    if (rtt_envelope_ms_) {
        const std::uint64_t e = detail::round_ms(*rtt_envelope_ms_);
        // An envelope of 160 ms asks for 160 + 30 = 190 ms, if the ceiling is not below that.
        target = detail::down10(std::min(e + kHoldOffsetMs, kLossyMaxMs));
    }
    return std::max(target, cushion_in_pair_ms());
}

// Recomputes the minimum for the current phase outside the transition switch of playout_on_stats.
// check_outage_over uses it under a hold, after clearing the outage, so that the cushion counts
// again.
std::uint64_t PlayoutController::phase_target_min() const {
    switch (phase_) {
        case PlayoutPhase::clean: return 0;
        case PlayoutPhase::releasing: return 10;
        case PlayoutPhase::cushion: return cushion_in_pair_ms();
        case PlayoutPhase::holding: break;
    }
    return hold_target();
}

// Runs once per stats interval, and the order of its steps matters. The envelope must be fresh
// before a loss is judged against it, and outage signs must be noted before the phase is chosen,
// since they can change the phase and take the cushion out of the target. A missing loss_fraction
// is read as an interval without a receiver report.
void PlayoutController::playout_on_stats(Instant now, std::optional<Duration> rtt,
                                         std::optional<float> loss_fraction, std::uint64_t new_nacks) {
    // 1. The round-trip envelope falls back slowly towards new samples.
    if (rtt) {
        const auto r = static_cast<double>(whole_ms(*rtt));
        rtt_sample_ = *rtt;
        // A rise is taken at once, a fall is limited by the decay. With an envelope of 200 ms, a
        // sample of 80 ms two seconds later gives max(80, 200 - 40) = 160 ms, while a sample of
        // 300 ms gives 300 ms. The hold therefore does not shrink on one lucky short round trip.
        if (rtt_envelope_ms_ && envelope_at_) {
            rtt_envelope_ms_ = std::max(r, *rtt_envelope_ms_ - kEnvelopeDecayPerS * detail::secs(since(now, *envelope_at_)));
        } else {
            rtt_envelope_ms_ = r;
        }
        envelope_at_ = now;
    }

    // 2. A lossy interval; the stalls just before it were the loss's.
    const float loss = loss_fraction.value_or(0.0f);
    // Newly requested resends count as loss even if the fraction is zero or absent, so an interval
    // without a receiver report can still be lossy.
    const bool lossy = loss > 0.0f || new_nacks > 0;
    // A hold gives a resend one round trip, up to its ceiling. While the
    // round-trip envelope stands past the ceiling (a queue overflowing
    // under us, or draining since), no hold covers that round trip: the
    // resends come through the same queue later than any hold, so holding
    // frames buys nothing and puts the picture the whole ceiling behind
    // (after a capacity drop, a 300 ms queue's loss, and the viewer's
    // requests for what it lost, held the picture at 250 ms for ten seconds
    // after the queue had drained). Such an interval is not counted towards
    // a hold.
    const std::optional<std::uint64_t> envelope = rtt_envelope_rounded_ms();
    // Without an envelope the test is false and the loss counts. An envelope exactly at the
    // ceiling also counts, because the comparison is strict.
    const bool beyond_reach = lossy && envelope && *envelope > kLossyMaxMs;
    if (beyond_reach) {
        HLOG_DEBUG(kTarget,
                   "a lossy report while the round trip stands past the hold's ceiling: a queue's overflow, which no "
                   "hold covers, so it is not counted towards one",
                   opt("rtt_ms", rtt ? std::optional(whole_ms(*rtt)) : std::nullopt), {"rtt_envelope_ms", *envelope},
                   {"lossy_max_ms", kLossyMaxMs}, {"loss_fraction", static_cast<double>(loss)},
                   {"new_nacks", new_nacks});
    }
    if (lossy) {
        if (!beyond_reach) lossy_ring_.push_back(now);
        // Recorded even for an interval not counted towards a hold, so any loss still blocks
        // jitter samples in note_viewer_engine for kWindowS and shows up in the change log.
        last_lossy_ = Lossy{loss, new_nacks};
        last_lossy_at_ = now;
        std::uint64_t taken = 0;
        // Newest stalls sit at the back, so the loop can stop at the first one that is old enough.
        // Age is compared in whole seconds: a stall 2.9 s old is taken back, one 3.0 s old stays.
        while (!stall_ring_.empty() && whole_secs(since(now, stall_ring_.back().at)) < 3) {
            stall_ring_.pop_back();
            ++taken;
        }
        if (taken > 0) {
            HLOG_DEBUG(kTarget,
                       "playout cushion: a lossy report, so the stalls counted just before it were the loss's and are "
                       "taken back (a cushion already on stays)",
                       {"taken", taken}, {"stalls", stall_ring_.size()}, {"guard_ms", 3000},
                       {"cushion_on", cushion_.has_value()});
        }
    }

    // 3. The window of lossy intervals.
    while (!lossy_ring_.empty() && whole_secs(since(now, lossy_ring_.front())) >= kWindowS) lossy_ring_.pop_front();
    // Counted after expiry, and an entry exactly kWindowS old has already left. The switch below
    // relies on this number, so "no loss for the whole window" means it is zero.
    const std::size_t lossy_reports = lossy_ring_.size();

    const std::uint32_t frames_written = frames_written_;
    // Restarts the count for the next interval. The copy taken above is what the silence test
    // uses.
    frames_written_ = 0;

    // 5. Receiver silence and backlog.
    if (loss_fraction) {
        // Any report breaks a run of silence, even one that shows a backlog and so goes on to
        // raise a sign of its own.
        silent_reports_ = 0;
        if (rtt && whole_ms(*rtt) >= kBacklogMs) {
            note_outage_sign(now, {OutageSign::Kind::backlog, whole_ms(*rtt)});
        } else if (outage_ && !outage_->receiver_again) {
            // Reached only if the round trip is absent or below kBacklogMs; a report that arrives
            // with a backlog prolongs the outage instead. note_outage_sign clears this flag, so a
            // later sign demands another good report.
            outage_->receiver_again = true;
            std::optional<std::uint64_t> rtt_ms;
            if (rtt) rtt_ms = whole_ms(*rtt);
            HLOG_DEBUG(kTarget, "playout: the receiver reports again after the outage's last sign", opt("rtt_ms", rtt_ms),
                       {"since_sign_ms", whole_ms(since(now, outage_->last_at))},
                       {"first", sign_name(outage_->first.kind)});
        }
    } else {
        bool raised = false;
        // Silence says something only if there was media to report on. An interval in which no
        // frame was written resets the run, so a paused source is not mistaken for a dead path.
        if (frames_written > 0) {
            if (silent_reports_ < UINT32_MAX) ++silent_reports_;
            // The first silent interval gives 1 and no sign, the second gives 2 and raises one. A
            // third raises another with value 3, which restarts the settle wait, so the outage
            // cannot end while the silence lasts.
            if (silent_reports_ >= kSilenceNeeded) {
                note_outage_sign(now, {OutageSign::Kind::silence, silent_reports_});
                raised = true;
            }
        } else {
            silent_reports_ = 0;
        }
        if (!raised) {
            HLOG_TRACE(kTarget, "playout: a stats interval without a receiver report", {"silent_reports", silent_reports_},
                       {"needed", kSilenceNeeded}, {"frames_written", frames_written});
        }
    }

    check_calm(now);

    // 7. The phase and its target.
    const PlayoutPhase from = phase_;
    // Phase and target are read after the signs were noted. If note_outage_sign has just dropped
    // the cushion, the phase here is already clean, and that change, logged there, is not logged a
    // second time below.
    const std::uint64_t from_target = target_min_ms_;
    const bool engine_chromium = engine_ == ViewerEngine::chromium;
    PlayoutPhase next = phase_;
    // Zero is the clean target, so the branches that stay in or move to clean leave it as it is.
    std::uint64_t target = 0;
    switch (phase_) {
        case PlayoutPhase::clean:
            if (lossy_reports >= kLossyToHold) {
                next = PlayoutPhase::holding;
                target = hold_target();
            }
            break;
        case PlayoutPhase::holding:
            // Entering a hold takes kLossyToHold lossy intervals, but a single one left in the
            // window keeps it. The gap stops the phase from flapping while loss thins out.
            if (lossy_reports >= 1) {
                target = hold_target();
            } else if (!engine_chromium) {
                // Taken for an unknown engine too. If it later turns out to be Chromium,
                // note_viewer_engine switches the release under way to the fast path.
                next = PlayoutPhase::releasing;
                target = 10;
            } else if (cushion_ && cushion_->cushion_ms > 0 && !outage_) {
                next = PlayoutPhase::cushion;
                target = cushion_->cushion_ms;
            } else {
                next = PlayoutPhase::clean;
            }
            break;
        case PlayoutPhase::releasing:
            // Nothing in this switch leads from releasing to clean. The phase either returns to
            // holding or stays with a minimum target of 10.
            if (lossy_reports >= kLossyToHold) {
                next = PlayoutPhase::holding;
                target = hold_target();
            } else {
                target = 10;
            }
            break;
        case PlayoutPhase::cushion:
            if (lossy_reports >= kLossyToHold) {
                next = PlayoutPhase::holding;
                target = hold_target();
            } else {
                target = cushion_in_pair_ms();
            }
            break;
    }
    target_min_ms_ = target;

    // 8. The change and its effects, or what the interval did without one.
    if (next != from) {
        std::string_view reason;
        std::string_view text;
        if (from == PlayoutPhase::releasing && next == PlayoutPhase::holding) {
            // Release state is cleared so that a later release starts afresh. max_ is left alone
            // here, unlike on entry from the other phases, so it comes down from its present
            // value.
            release_started_at_.reset();
            release_stage_.reset();
            parked_announced_ = false;
            reason = "loss_during_release";
            text = "loss is back during the release or its parking, so frames are held again (min ramps up to "
                   "target_min_ms; a max above it comes down to it at release_ramp_ms_per_s)";
        } else if (next == PlayoutPhase::holding) {
            max_ = 0.0;
            reason = "loss";
            text = "loss keeps recurring, so frames are held for one retransmission's round trip (min ramps to "
                   "target_min_ms; the larger of that and a cushion that is on)";
        } else if (next == PlayoutPhase::clean) {
            reason = "clean";
            text = "no loss for the whole window, so frames are rendered as soon as they are decodable again (a "
                   "Chromium viewer: min and max ramp down together to (0, 50))";
        } else if (next == PlayoutPhase::releasing) {
            release_started_at_ = now;
            release_stage_.reset();
            parked_announced_ = false;
            reason = "clean";
            text = "no loss for the whole window, so the hold is released carefully: min ramps down at "
                   "release_ramp_ms_per_s to target_min_ms and parks there for the rest of the session by design (a "
                   "WebKit viewer froze each time the min returned to zero after a hold; this is the path for every "
                   "engine but Chromium), max follows the viewer's jitter-buffer target + margin, no faster down, "
                   "not below max_floor_ms";
        } else {
            reason = "clean_cushioned";
            text = "no loss for the whole window, but the viewer still freezes on the smooth path, so the hold comes "
                   "down to the cushion rather than to the clean pair (a Chromium viewer: min and max down together at "
                   "100 ms a second to cushion_ms)";
        }
        phase_ = next;
        // The target alone has changed so far. min_ms_ and max_ms_ still hold the earlier pair,
        // which is why they are passed to the log as the "from" values.
        ramp_pending_ = true;
        log_playout_change(now, from, min_ms_, max_ms_, reason, text);
    } else if (phase_ == PlayoutPhase::holding) {
        if (target_min_ms_ != from_target) {
            std::optional<std::uint64_t> rtt_ms;
            if (rtt_sample_) rtt_ms = whole_ms(*rtt_sample_);
            HLOG_DEBUG(kTarget, "playout hold follows the round trip (or the cushion under it)",
                       {"target_min_ms", target_min_ms_}, {"from_target_ms", from_target}, opt("rtt_ms", rtt_ms),
                       opt("rtt_envelope_ms", rtt_envelope_rounded_ms()), {"cushion_ms", cushion_in_pair_ms()});
        }
    } else if (lossy) {
        HLOG_DEBUG(kTarget, "a lossy report, not yet recurring loss: frames are not held (a release carries on)",
                   {"phase", phase_name(phase_)}, {"lossy_reports", lossy_reports}, {"needed", kLossyToHold},
                   {"window_s", kWindowS}, {"loss_fraction", static_cast<double>(loss)}, {"new_nacks", new_nacks});
    }

    // Comes after the phase change, so a hold that ended in clean during this same call can pass
    // straight on to the cushion if the outage is over as well.
    check_outage_over(now);
}

// The first sign opens the outage and may drop the cushion; later signs only prolong it. The first
// sign is kept for the logs while the last one and its time move on.
void PlayoutController::note_outage_sign(Instant now, OutageSign sign) {
    last_sign_at_ = now;
    if (outage_) {
        outage_->last = sign;
        outage_->last_at = now;
        if (outage_->signs < UINT32_MAX) ++outage_->signs;
        // Recovery has to be shown after the latest sign, so both confirmations are withdrawn and
        // the settle time counts again from now.
        outage_->receiver_again = false;
        outage_->viewer_again = false;
        HLOG_TRACE(kTarget, "playout: the outage goes on (the wait for its end starts again)",
                   {"sign", sign_name(sign.kind)}, sign_field(sign), {"signs", outage_->signs},
                   {"outage_ms", whole_ms(since(now, outage_->first_at))});
        return;
    }
    // Read before the phase is changed below, since cushion_in_force depends on phase_.
    const bool in_force = cushion_in_force();
    Outage o;
    if (in_force) o.dropped_ms = cushion_->cushion_ms;
    o.first = sign;
    o.last = sign;
    o.first_at = now;
    o.last_at = now;
    o.signs = 1;
    // From here cushion_in_pair_ms returns 0. Under a hold nothing else is needed: the next
    // hold_target falls back to the round-trip part by itself.
    outage_ = o;
    std::string_view tail = "no cushion is on, so the pair is unchanged; the stalls of the outage are not counted "
                            "towards one";
    if (in_force) {
        tail = "the cushion in force drops at once to the clean pair, so what comes through after it is rendered the "
               "moment it is decodable";
    } else if (cushion_) {
        tail = "the cushion, on under a hold, stays out of the pair until the outage is over";
    }
    HLOG_DEBUG(kTarget,
               std::string("playout: an outage \xE2\x80\x94 the path stopped carrying the picture rather than jittering "
                           "it; ") +
                   std::string(tail),
               {"sign", sign_name(sign.kind)}, sign_field(sign), {"phase", phase_name(phase_)},
               opt("cushion_ms", cushion_ms()), {"min_ms", min_ms_}, {"max_ms", max_ms_},
               {"settle_s", kSettleMs / 1000});
    if (in_force) {
        const PlayoutPhase from = phase_;
        phase_ = PlayoutPhase::clean;
        target_min_ms_ = 0;
        // Sets the working values directly instead of ramping, and cancels any pending ramp,
        // because a slow descent would keep delaying frames during the stall. cushion_ is left
        // set, so its size is there for the re-arm.
        min_ = 0.0;
        max_ = 50.0;
        ramp_pending_ = false;
        log_playout_change(now, from, min_ms_, max_ms_, "outage",
                           "the path stopped carrying the picture (a silent receiver, a backlog, or a freeze of over a "
                           "second), so the cushion drops at once to the clean pair: frames are rendered as soon as "
                           "they are decodable while the stall comes through (a Chromium viewer; re-armed at its size "
                           "once media flows, the receiver and the viewer report again and settle_s has passed since "
                           "the last sign)");
    }
}

// Does nothing without an outage, so callers may run it at the end of every update. Four
// conditions must hold in the same call: a receiver report and a viewer report since the last
// sign, a frame written within kFlowing, and the settle time passed.
void PlayoutController::check_outage_over(Instant now) {
    if (!outage_) return;
    const bool flowing = last_write_at_ && since(now, *last_write_at_) <= kFlowing;
    const std::uint64_t since_sign_ms = whole_ms(since(now, outage_->last_at));
    // Integer division turns the settle time into whole seconds, and the elapsed time is compared
    // in whole seconds too.
    const bool settled = whole_secs(since(now, outage_->last_at)) >= kSettleMs / 1000;
    if (!(outage_->receiver_again && outage_->viewer_again && flowing && settled)) {
        HLOG_TRACE(kTarget, "playout: the outage is not over yet", {"reported", outage_->receiver_again},
                   {"viewer_shows", outage_->viewer_again}, {"flowing", flowing}, {"since_sign_ms", since_sign_ms},
                   {"settle_ms", kSettleMs});
        return;
    }
    const Outage o = *outage_;
    // Must come before the switch: phase_target_min counts the cushion only once outage_ is empty.
    // The copy above keeps the details for the logs.
    outage_.reset();
    const std::uint64_t lasted_ms = whole_ms(since(now, o.first_at));
    if (!cushion_) {
        std::string msg = "playout: the outage is over (no cushion on to re-arm";
        if (o.dropped_ms) msg += ": its calm released it meanwhile";
        msg += ")";
        HLOG_DEBUG(kTarget, std::move(msg), {"first", sign_name(o.first.kind)}, {"last", sign_name(o.last.kind)},
                   {"signs", o.signs}, {"lasted_ms", lasted_ms}, opt("dropped_ms", o.dropped_ms),
                   {"phase", phase_name(phase_)});
        return;
    }
    switch (phase_) {
        case PlayoutPhase::clean: {
            const std::uint64_t from_min = min_ms_;
            const std::uint64_t from_max = max_ms_;
            phase_ = PlayoutPhase::cushion;
            target_min_ms_ = cushion_->cushion_ms;
            // A zero maximum lets it be pinned to the minimum as that ramps up, as on entering a
            // hold from clean.
            max_ = 0.0;
            ramp_pending_ = true;
            HLOG_DEBUG(kTarget,
                       "playout cushion re-armed: the outage is over (media flows, the receiver and the viewer report "
                       "again, and the settle has passed since its last sign)",
                       {"first", sign_name(o.first.kind)}, {"last", sign_name(o.last.kind)}, {"signs", o.signs},
                       {"lasted_ms", lasted_ms}, {"cushion_ms", cushion_->cushion_ms}, opt("dropped_ms", o.dropped_ms));
            log_playout_change(now, PlayoutPhase::clean, from_min, from_max, "outage_over",
                               "the outage is over, so the cushion is back at the size it had: min ramps to "
                               "target_min_ms, max pinned to it (a Chromium viewer)");
            break;
        }
        case PlayoutPhase::holding: {
            const std::uint64_t from_target = target_min_ms_;
            target_min_ms_ = phase_target_min();
            HLOG_DEBUG(kTarget,
                       "playout cushion re-armed under a hold: the outage is over, so the hold is again the larger of "
                       "its round trip and the cushion",
                       {"first", sign_name(o.first.kind)}, {"signs", o.signs}, {"lasted_ms", lasted_ms},
                       {"cushion_ms", cushion_->cushion_ms}, {"target_min_ms", target_min_ms_},
                       {"from_target_ms", from_target});
            break;
        }
        case PlayoutPhase::releasing:
        case PlayoutPhase::cushion:
            HLOG_DEBUG(kTarget,
                       "playout: the outage is over in a phase that does not take the cushion back: the pair is "
                       "unchanged",
                       {"phase", phase_name(phase_)}, {"cushion_ms", cushion_->cushion_ms}, {"lasted_ms", lasted_ms});
            break;
    }
}

// Handles two independent parts of a viewer report. The engine comes first, so it is learned even
// from a report that carries no usable jitter-buffer target.
void PlayoutController::note_viewer_engine(Instant now, std::optional<ViewerEngine> engine,
                                           std::optional<double> jbuf_target_ms) {
    // 1. The engine is settled once for the session.
    if (engine) {
        if (!engine_) {
            engine_ = *engine;
            const bool chromium = *engine == ViewerEngine::chromium;
            HLOG_INFO(kTarget,
                      std::string("playout: the viewer's engine is known; a hold is released ") +
                          (chromium ? "fast, as Chromium always was (min and max down together at 100 ms a second to "
                                      "(0, 50))"
                                    : "carefully and parks at min 10 ms for the rest of the session by design (min "
                                      "down slowly to one tick and never to zero, max never below the viewer's buffer "
                                      "+ margin)"),
                      {"engine", engine_name(*engine)}, {"phase", phase_name(phase_)},
                      {"release", release_word(engine_)});
            if (chromium && phase_ == PlayoutPhase::releasing) {
                HLOG_DEBUG(kTarget, "playout: a careful release under way hands over to Chromium's fast one",
                           {"min_ms", min_ms_}, {"max_ms", max_ms_});
                target_min_ms_ = 0;
                // Brings the maximum down to the minimum so that both descend together: a release
                // at min 40, max 180 goes on from 40 and 40. The release fields are cleared
                // because the clean phase has no use for them.
                max_ = min_;
                ramp_pending_ = true;
                release_started_at_.reset();
                release_stage_.reset();
                parked_announced_ = false;
                phase_ = PlayoutPhase::clean;
            }
        } else if (*engine != *engine_ && !engine_conflict_warned_) {
            engine_conflict_warned_ = true;
            HLOG_WARN(kTarget, "playout: the viewer reported a different engine; the first one stands",
                      {"engine", engine_name(*engine_)}, {"reported", engine_name(*engine)});
        }
    }

    // 2. The jitter-buffer target.
    if (!jbuf_target_ms) {
        HLOG_TRACE(kTarget,
                   "viewer report without a jitter-buffer target (no frames emitted in its interval, or the browser "
                   "does not expose it)");
        // Returning here leaves viewer_again unset, so a viewer that emitted no frames does not
        // count as recovered from an outage.
        return;
    }
    const double v = *jbuf_target_ms;
    // The finite check is there for NaN, for which both range comparisons are false. Zero and
    // exactly kJitterTargetMaxMs are accepted.
    if (!std::isfinite(v) || v < 0.0 || v > kJitterTargetMaxMs) {
        HLOG_DEBUG(kTarget, "viewer jitter-buffer target out of range: ignored (the last good one ages out)",
                   {"value", v});
        return;
    }
    std::optional<std::uint64_t> clean_for_ms;
    if (clean_since_) clean_for_ms = whole_ms(since(now, *clean_since_));
    // A target becomes a jitter sample only in calm conditions: two clean seconds, no open outage,
    // and neither loss nor an outage sign within kWindowS. Otherwise a buffer swollen by loss or a
    // stall would pass for plain jitter. The outage is tested before viewer_again is set below, so
    // the report that confirms recovery is not itself a sample.
    const bool sample = clean_since_ && whole_secs(since(now, *clean_since_)) >= kCleanForSampleS && !outage_ &&
                        (!last_lossy_at_ || whole_secs(since(now, *last_lossy_at_)) >= kWindowS) &&
                        (!last_sign_at_ || whole_secs(since(now, *last_sign_at_)) >= kWindowS);
    if (sample) {
        jitter_ring_.push_back({now, v});
        if (jitter_ring_.size() > kJitterRingCap) {
            jitter_ring_.pop_front();
            if (!jitter_cap_noted_) {
                jitter_cap_noted_ = true;
                HLOG_DEBUG(kTarget, "playout: the jitter-sample ring is full; the oldest sample leaves it",
                           {"cap", kJitterRingCap});
            }
        }
    }
    // Runs even if this report gave no sample, so old samples also expire through a long lossy
    // spell.
    prune_jitter_samples(now);
    if (outage_ && !outage_->viewer_again) {
        // Marks one condition only. The outage itself is closed in check_outage_over, which runs
        // from playout_on_stats and note_viewer_freezes.
        outage_->viewer_again = true;
        HLOG_DEBUG(kTarget, "playout: the viewer reports frames again after the outage's last sign", {"target_ms", v},
                   {"since_sign_ms", whole_ms(since(now, outage_->last_at))}, {"first", sign_name(outage_->first.kind)});
    }
    HLOG_TRACE(kTarget, "viewer jitter-buffer target", {"target_ms", v}, {"phase", phase_name(phase_)},
               {"jitter_sample", sample}, opt("clean_for_ms", clean_for_ms));
    viewer_target_ms_ = v;
    viewer_target_at_ = now;
}

// Samples are appended in time order, so looking at the front is enough. One exactly
// kJitterWindowS old is removed.
void PlayoutController::prune_jitter_samples(Instant now) {
    while (!jitter_ring_.empty() && whole_secs(since(now, jitter_ring_.front().at)) >= kJitterWindowS) {
        jitter_ring_.pop_front();
    }
}

// The counters are running totals, so stalls come from the difference to a stored base. The first
// pair only sets that base, since freezes from before it cannot be dated. The calm and outage
// checks at the end run even if the counters are missing.
void PlayoutController::note_viewer_freezes(Instant now, std::optional<std::uint64_t> freeze_count,
                                            std::optional<std::uint64_t> freeze_ms) {
    if (freeze_count && freeze_ms) {
        const std::uint64_t freezes = *freeze_count;
        const std::uint64_t ms = *freeze_ms;
        if (!freeze_base_) {
            freeze_base_ = FreezeBase{freezes, ms};
            HLOG_DEBUG(kTarget, "playout cushion: the viewer's freeze counters, first seen, taken as the base",
                       {"freezes", freezes}, {"freeze_ms", ms});
        } else if (freezes < freeze_base_->freezes || ms < freeze_base_->freeze_ms) {
            HLOG_DEBUG(kTarget,
                       "playout cushion: the viewer's freeze counters went backwards, so they are the new base and "
                       "count nothing",
                       {"freezes", freezes}, {"freezes_was", freeze_base_->freezes}, {"freeze_ms", ms},
                       {"freeze_ms_was", freeze_base_->freeze_ms});
            freeze_base_ = FreezeBase{freezes, ms};
        } else {
            const std::uint64_t d = freezes - freeze_base_->freezes;
            const std::uint64_t grown_ms = ms - freeze_base_->freeze_ms;
            freeze_base_ = FreezeBase{freezes, ms};
            // Passes on the number of new freezes and their mean length. From a base of 3 freezes
            // and 900 ms, a report of 5 and 1700 ms gives d = 2 and 800 / 2 = 400 ms. If the time
            // grew but the count did not, the growth goes into the base uncounted, and the test
            // also avoids dividing by zero.
            if (d > 0) note_stall(now, Stall{Stall::Kind::freeze, d, grown_ms / d});
        }
    } else {
        HLOG_TRACE(kTarget, "viewer report without its freeze counters: no stall evidence in it",
                   {"has_count", freeze_count.has_value()}, {"has_ms", freeze_ms.has_value()});
    }
    check_calm(now);
    check_outage_over(now);
}

// Without this an envelope from a slow old path would fade at only 20 ms a second and keep holds
// too long on a fast new one. The current target stays until it is next computed; until a new
// sample arrives, hold_target then uses kHoldWithoutRttMs.
void PlayoutController::forget_round_trip(std::string_view why) {
    if (rtt_sample_ || rtt_envelope_ms_) {
        std::optional<std::uint64_t> rtt_ms;
        if (rtt_sample_) rtt_ms = whole_ms(*rtt_sample_);
        HLOG_DEBUG(kTarget,
                   "playout: the path changed, so its round trip is forgotten; the next receiver report sizes the hold",
                   {"why", why}, opt("rtt_ms", rtt_ms), opt("rtt_envelope_ms", rtt_envelope_rounded_ms()),
                   {"phase", phase_name(phase_)});
    }
    rtt_sample_.reset();
    rtt_envelope_ms_.reset();
    // Cleared together with the envelope, so the next sample is taken as it stands, with no decay
    // reckoned from the old path's time.
    envelope_at_.reset();
}

// Reads the new phase and target from the members, so callers set phase_ and target_min_ms_ first
// and pass the old phase and pair as arguments.
void PlayoutController::log_playout_change(Instant now, PlayoutPhase from, std::uint64_t from_min_ms,
                                           std::uint64_t from_max_ms, std::string_view reason,
                                           std::string_view text) const {
    // Leaves early so that the strings and the stall count below are not built for a disabled
    // level.
    if (!log::enabled(log::Level::Info, kTarget)) return;
    std::optional<std::uint64_t> rtt_ms;
    if (rtt_sample_) rtt_ms = whole_ms(*rtt_sample_);
    // Shows "-" for the change logged when an outage ends, because check_outage_over has cleared
    // outage_ by then. When one begins, the cushion fields differ instead: cushion_ms is 0 while
    // cushion_size_ms still gives the size kept for later.
    const std::string outage = outage_ ? std::string(sign_name(outage_->first.kind)) : std::string("-");
    HLOG_INFO(kTarget, std::string("playout-delay changed: ") + std::string(text), {"phase", phase_name(phase_)},
              {"holding", phase_ == PlayoutPhase::holding}, {"target_min_ms", target_min_ms_},
              {"from_min_ms", from_min_ms}, {"from_max_ms", from_max_ms}, opt("rtt_ms", rtt_ms),
              opt("rtt_envelope_ms", rtt_envelope_rounded_ms()), {"lossy_reports", lossy_ring_.size()},
              {"window_s", kWindowS},
              {"last_loss_fraction", last_lossy_ ? static_cast<double>(last_lossy_->loss_fraction) : 0.0},
              {"last_new_nacks", last_lossy_ ? last_lossy_->new_nacks : std::uint64_t{0}},
              opt("viewer_target_ms", viewer_target_ms_), opt("viewer_report_age_ms", viewer_report_age_ms(now)),
              {"engine", engine_text(engine_)}, {"release", release_word(engine_)}, {"release_ramp_ms_per_s", PlayoutSettings::release_ramp_ms_per_s},
              {"margin_ms", PlayoutSettings::release_margin_ms}, {"max_floor_ms", PlayoutSettings::release_max_floor_ms}, {"from_phase", phase_name(from)},
              {"cushion_ms", cushion_in_pair_ms()}, {"cushion_size_ms", cushion_ ? cushion_->cushion_ms : 0},
              {"outage", outage}, {"stalls", count_recent_stalls(now)}, {"stall_window_s", 30}, {"calm_s", 60},
              {"reason", reason});
}

}  // namespace halvern::transport::playout
