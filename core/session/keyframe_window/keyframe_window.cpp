/*
 * Decides whether a viewer's request for a keyframe needs a new one or is answered by the keyframe
 * already on its way. opened starts a window for each keyframe sent, as long as its sending and
 * one round trip should take, and replaces the window before it. path_stats reads the path once
 * per stats interval and, with judge_request, feeds evidence, which marks the open window as
 * distrusted. judge_request then holds a request that falls inside a trusted window and honours
 * the others, unless a keyframe is coming anyway. The log gates thin out lines only; totals and
 * decisions do not depend on them.
 */
#include "core/session/keyframe_window/keyframe_window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/log/log.hpp"

namespace halvern::core::keyframe_window {
namespace {

constexpr const char* kTarget = "halvern_core::keyframe_window";
constexpr auto kMinWindow = std::chrono::milliseconds(300);
constexpr auto kMaxWindow = std::chrono::milliseconds(2000);
// A request this soon after the last held one counts as the viewer asking again. The log line in
// judge_request writes the same figure out as a number, so the two change together.
constexpr auto kReaskWithin = std::chrono::milliseconds(1500);


// Adds without passing max. The test subtracts instead of adding, so it cannot overflow: with max
// 100, a 80 and b 30, 80 is above 70 and the result is 100. A b above max gives max for any a.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b, std::uint64_t max) { return a > max - std::min(b, max) ? max : std::min(a + b, max); }

}  // namespace

// The views point at string literals, so they stay good for the life of the program. With no
// default case, compilers can warn when a new kind is left out.
std::string_view evidence_name(Evidence e) {
    switch (e) {
        case Evidence::nack_live: return "nack_live";
        case Evidence::nack: return "nack";
        case Evidence::loss: return "loss";
        case Evidence::silence: return "silence";
        case Evidence::drain: return "drain";
        case Evidence::lossy_path: return "lossy_path";
    }
    return "?";
}

// Call it once for each keyframe sent. Requests and evidence are measured against the newest
// window only, so whatever the old one had gathered goes with it.
void KeyframeWindow::opened(base::Instant now, const KeyframeSent& sent) {
    const std::uint64_t bytes = std::min<std::uint64_t>(sent.bytes, UINT32_MAX);
    Window w;
    // A measured round trip is used and remembered; without one the last remembered value serves,
    // and before any was seen the window keeps its default of unknown.
    if (sent.rtt_ms) {
        remembered_rtt_ = *sent.rtt_ms;
        w.rtt_ms = *sent.rtt_ms;
        w.rtt_from = "report";
    } else if (remembered_rtt_) {
        w.rtt_ms = *remembered_rtt_;
        w.rtt_from = "remembered";
    }
    const std::uint64_t total = sat_add(sent.ahead_bytes, bytes, UINT32_MAX);
    // Kilobits per second are bits per millisecond, so bytes times 8 over the rate gives
    // milliseconds: 60,000 bytes at 4,000 kbps take 120 ms. What is queued ahead counts too, as it
    // leaves first. The floor of 120 keeps a zero rate from dividing by zero, and the capped total
    // keeps the product within 64 bits.
    w.send_ms = total * 8 / std::max<std::uint32_t>(sent.drain_kbps, 120);
    const std::uint64_t formula_ms = w.send_ms + w.rtt_ms;
    // Compared as text, not as pointers. Without a round trip the formula would be too low by an
    // unknown amount, so the shortest window is taken and fewer requests are held.
    if (w.rtt_from == std::string_view("unknown")) {
        w.length = kMinWindow;
    } else {
        // 120 ms of sending and an 80 ms round trip give 250 with the margin, raised to 300; a
        // send time of 4,000 ms is cut to 2,000, so a slow path cannot hold requests for longer
        // than that.
        w.length = std::clamp<base::Duration>(std::chrono::milliseconds(formula_ms + 50), kMinWindow, kMaxWindow);
    }
    // Only marks the window as sent into a silence. The distrust comes from path_stats once the
    // receiver reports again.
    if (silent_run_ >= 2) w.silent_run = silent_run_;
    // Stays at 1 while no loss has been reported, so a path without readings is not distrusted
    // here.
    double chance_whole = 1.0;
    if (loss_count_ > 0) {
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < loss_count_; ++i) sum += losses_[i];
        w.recent_loss_bp = static_cast<std::uint32_t>(sum / loss_count_);
        // Rounded up to packets of 1,150 bytes, and at least one: 60,000 bytes make 53.
        w.packets = std::max<std::uint64_t>((bytes + 1149) / 1150, 1);
        // The chance that every packet arrives, taking losses as independent. With 53 packets, a
        // loss of 100 basis points gives about 0.59 and the window is trusted; 200 gives about
        // 0.34 and it opens distrusted.
        chance_whole = std::pow(1.0 - std::min(w.recent_loss_bp / 10'000.0, 1.0), static_cast<double>(w.packets));
        if (chance_whole < 0.5) {
            w.distrust = std::pair{Evidence::lossy_path, std::uint64_t{w.recent_loss_bp}};
            w.distrusted_at = now;
        }
    }
    // The mark judge_request compares the live count with, so NACKs from before this keyframe do
    // not count against it.
    w.nacks_at_send = sent.transport_nacks;
    w.sent = now;
    w.bytes = bytes;
    w.ahead_bytes = sent.ahead_bytes;
    w.drain_kbps = sent.drain_kbps;
    w.forced = sent.forced;
    // Logged before the new window is stored, because the replaced fields still read the old one.
    HLOG_TRACE(kTarget, "keyframe window opened: viewer keyframe requests arriving before its end are answered by this keyframe",
               {"window_ms", base::whole_ms(w.length)}, {"formula_ms", formula_ms}, {"rtt_ms", w.rtt_ms}, {"rtt_from", w.rtt_from},
               {"keyframe_bytes", bytes}, {"ahead_bytes", sent.ahead_bytes}, {"drain_kbps", sent.drain_kbps},
               {"send_ms", w.send_ms}, {"forced", sent.forced}, {"sent_into_silence_intervals", w.silent_run},
               {"nacks_at_send", sent.transport_nacks}, {"recent_loss_bp", w.recent_loss_bp}, {"packets", w.packets},
               {"chance_whole", chance_whole}, {"replaced_suppressed", window_ ? window_->suppressed : 0u},
               {"replaced_distrusted",
                window_ && window_->distrust ? evidence_name(window_->distrust->first) : std::string_view("-")});
    const bool distrusted_now = w.distrust.has_value();
    window_ = w;
    ++totals_.keyframes;
    if (distrusted_now) {
        ++totals_.distrusted;
        // admit yields a value only when a line may be written, and that value is the number of
        // lines held back. The total is raised before it, so it counts the windows whose line was
        // left out too.
        const auto gate = gate_open_distrusted_.admit(now);
        if (gate.has_value()) {
            const std::uint64_t held = *gate;
            HLOG_DEBUG(kTarget,
                       "keyframe window distrusted as it opens: the path's recent loss makes this keyframe more likely "
                       "damaged than whole, so the viewer's requests are honoured until a keyframe opens a window on a "
                       "cleaner path",
                       {"why", "lossy_path"}, {"recent_loss_bp", w.recent_loss_bp}, {"reports", loss_count_},
                       {"packets", w.packets}, {"chance_whole", chance_whole}, {"needed", 0.5},
                       {"window_ms", base::whole_ms(w.length)}, {"rtt_ms", w.rtt_ms}, {"keyframe_bytes", bytes},
                       {"keyframe_forced", sent.forced}, {"lines_held_back", held},
                       {"distrusted_total", totals_.distrusted});
        }
    }
}

// Turns the path's running counters into one interval's changes and passes on what speaks against
// the open window. It may be called more often than reports come in.
void KeyframeWindow::path_stats(base::Instant now, const PathReading& r) {
    // The counters are running totals, so the first reading has nothing to be compared with and
    // serves only as the starting point.
    if (!read_once_) {
        read_once_ = true;
        baseline_ = r;
        silent_run_ = 0;
        HLOG_TRACE(kTarget, "keyframe window: the path's gauges, first read, taken as the baseline",
                   {"reports", r.stats_seq}, {"nacks", r.nack_total});
        return;
    }
    // The same sequence number means no new interval; going on would count one silent interval
    // several times.
    if (r.stats_seq == baseline_.stats_seq) return;
    const bool sent = r.frames_encoded != baseline_.frames_encoded;
    // The largest value marks an interval without a receiver report; it is not a loss figure.
    const bool silent = r.loss_bp == UINT32_MAX;
    // A counter that went backwards gives 0 instead of wrapping round to a huge difference.
    const std::uint64_t new_nacks = r.nack_total > baseline_.nack_total ? r.nack_total - baseline_.nack_total : 0;
    const std::uint32_t previous_run = silent_run_;
    // Silence counts only while frames go out, since a receiver that was sent nothing has nothing
    // to report. Sent and silent twice, then silent with nothing sent, gives 1, 2, 0.
    silent_run_ = sent && silent ? (silent_run_ == UINT32_MAX ? silent_run_ : silent_run_ + 1) : 0;
    // Only after the differences above are taken, or they would all come out as zero.
    baseline_ = r;
    const bool window_open = window_ && now < window_->sent + window_->length;
    HLOG_TRACE(kTarget, "keyframe window: a stats interval read", {"reports", r.stats_seq}, {"silent", silent},
               {"sent", sent}, {"silent_run", silent_run_}, {"loss_bp", r.loss_bp}, {"new_nacks", new_nacks},
               {"window_open", window_open}, {"window_counts_nacks_live", window_.has_value()});
    // True only at the step onto 2, so a long silence is logged once.
    if (silent_run_ == 2 && previous_run != 2) {
        HLOG_DEBUG(kTarget,
                   "keyframe window: the receiver has reported nothing for these intervals while frames went out (a "
                   "stall, or an outage); a keyframe sent into it, or just before it, is not trusted to answer the "
                   "viewer's requests once it reports again",
                   {"intervals", 2}, {"needed", 2}, {"window_open", window_open});
    }
    // Silent intervals stay out of the ring: their marker value would swamp the average that
    // opened computes.
    if (!silent) {
        losses_[loss_next_] = r.loss_bp;
        loss_next_ = (loss_next_ + 1) % losses_.size();
        loss_count_ = std::min(loss_count_ + 1, losses_.size());
    }
    // Once a keyframe has been sent, an interval's NACKs are not used here, since some may be
    // older than that keyframe; judge_request compares the live count with the one noted at
    // sending instead.
    if (new_nacks > 0 && !window_) {
        evidence(now, Evidence::nack, new_nacks);
    } else if (!silent && r.loss_bp > 0) {
        evidence(now, Evidence::loss, r.loss_bp);
    }
    // Catches a keyframe sent just before the silence, when the run was still too short for opened
    // to mark it. The mark stays on the window even if the run later drops to 0.
    if (silent_run_ >= 2 && window_open && window_->silent_run == 0) window_->silent_run = silent_run_;
    if (!silent) {
        if (previous_run > 1) {
            HLOG_DEBUG(kTarget, "keyframe window: the receiver reports again after a silence",
                       {"silent_intervals", previous_run}, {"loss_bp", r.loss_bp}, {"new_nacks", new_nacks});
        }
        // Comes after the loss evidence, so a report that also shows loss names loss as the
        // reason. If the window has run out by now, evidence lets it pass.
        if (window_ && window_->silent_run > 0) evidence(now, Evidence::silence, window_->silent_run);
    }
}

// Distrusts the window at most once, and only while it is open. The value's unit depends on the
// kind: NACKs, basis points of loss, or silent intervals.
void KeyframeWindow::evidence(base::Instant now, Evidence kind, std::uint64_t value) {
    if (!window_) {
        HLOG_TRACE(kTarget, "keyframe window: path evidence with no keyframe sent yet", {"why", evidence_name(kind)});
        return;
    }
    Window& w = *window_;
    // The first reason stays, so distrusted counts windows and not pieces of evidence.
    if (w.distrust) {
        HLOG_TRACE(kTarget, "keyframe window: more path evidence against a window already distrusted",
                   {"why", evidence_name(kind)}, {"already", evidence_name(w.distrust->first)});
        return;
    }
    const base::Instant end = w.sent + w.length;
    // The end itself is outside the window. From there on requests are honoured anyway, so
    // distrust would change nothing.
    if (now >= end) {
        HLOG_TRACE(kTarget, "keyframe window: path evidence after the last keyframe's window ran out: nothing held to let go",
                   {"why", evidence_name(kind)}, {"past_ms", base::whole_ms(now - end)});
        return;
    }
    w.distrust = std::pair{kind, value};
    w.distrusted_at = now;
    ++totals_.distrusted;
    if (kind == Evidence::nack_live) ++totals_.distrusted_live;
    const auto gate = gate_distrusted_.admit(now);
    if (gate.has_value()) {
        const std::uint64_t held = *gate;
        HLOG_DEBUG(kTarget,
                   "keyframe window distrusted: the path showed trouble around the last keyframe, so it may not reach "
                   "the viewer whole; the viewer's requests are honoured until the next keyframe opens a window "
                   "(nack_live: NACKs the transport counted since the keyframe went out, read as a request was judged)",
                   {"why", evidence_name(kind)},
                   {"new_nacks", kind == Evidence::nack_live || kind == Evidence::nack ? value : 0},
                   {"nacks_at_send", w.nacks_at_send}, {"loss_bp", kind == Evidence::loss ? value : 0},
                   {"silent_intervals", kind == Evidence::silence ? value : 0},
                   {"keyframe_age_ms", base::whole_ms(now - w.sent)}, {"window_ms", base::whole_ms(w.length)},
                   {"left_ms", base::whole_ms(end - now)}, {"rtt_ms", w.rtt_ms}, {"rtt_from", w.rtt_from},
                   {"keyframe_bytes", w.bytes}, {"keyframe_forced", w.forced}, {"suppressed_in_window", w.suppressed},
                   {"lines_held_back", held}, {"distrusted_total", totals_.distrusted},
                   {"distrusted_live_total", totals_.distrusted_live});
    }
}

// True means the caller has to make a new keyframe for these requests. Each batch goes whole into
// exactly one of joined, honoured or suppressed, so the three add up to the requests seen.
bool KeyframeWindow::judge_request(base::Instant now, bool keyframe_wanted,
                                   std::optional<encode::KeyframeAskSlot::Pending> asked,
                                   std::uint64_t transport_nacks, encode::PipelineCounters& counters) {
    if (!asked) return false;
    const std::uint64_t n = asked->count;
    // The batch is placed by when its oldest request came in, not by when it is judged, so a late
    // look does not move it past the window.
    const base::Instant r = asked->oldest;
    // False here does not turn the viewer away: the keyframe forced for the other reason serves
    // these requests too.
    if (keyframe_wanted) {
        totals_.joined += n;
        HLOG_TRACE(kTarget, "viewer keyframe requests ride on a keyframe forced for another reason", {"requests", n});
        return false;
    }
    if (!window_) {
        totals_.honoured += n;
        HLOG_TRACE(kTarget, "viewer keyframe request honoured: no keyframe sent yet", {"requests", n});
        return true;
    }
    const base::Instant end = window_->sent + window_->length;
    const std::uint64_t since_keyframe_ms = base::whole_ms(r - window_->sent);
    // Also true for a request older than the keyframe itself, which that keyframe answers just as
    // well.
    if (r < end) {
        const std::uint64_t nacks_since =
            transport_nacks > window_->nacks_at_send ? transport_nacks - window_->nacks_at_send : 0;
        // Read at this moment because the next stats interval may come too late for this request.
        // evidence may set the distrust tested just below.
        if (!window_->distrust && nacks_since > 0) evidence(now, Evidence::nack_live, nacks_since);
        Window& w = *window_;
        if (w.distrust) {
            totals_.honoured += n;
            totals_.distrusted_honoured += n;
            if (const auto gate = gate_honoured_distrusted_.admit(now); gate.has_value()) {
                const std::uint64_t held = *gate;
                HLOG_DEBUG(kTarget,
                           "viewer keyframe request honoured inside the last keyframe's window: the window was "
                           "distrusted on the path's evidence, so that keyframe cannot be counted on to answer it",
                           {"requests", n}, {"since_keyframe_ms", since_keyframe_ms},
                           {"why", evidence_name(w.distrust->first)}, {"distrusted_ms_ago", base::whole_ms(now - w.distrusted_at)},
                           {"window_ms", base::whole_ms(w.length)}, {"rtt_ms", w.rtt_ms}, {"keyframe_bytes", w.bytes},
                           {"suppressed_in_window", w.suppressed}, {"nacks_since_keyframe", nacks_since},
                           {"lines_held_back", held}, {"distrusted_honoured_total", totals_.distrusted_honoured});
            }
            return true;
        }
        // Added in 64 bits and then capped, so the 32-bit count stops at its maximum instead of
        // wrapping.
        w.suppressed = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{w.suppressed} + n, UINT32_MAX));
        totals_.suppressed += n;
        // The latest time is kept even if a later batch carries an older one, since the re-ask
        // test below measures from it.
        w.latest_held = w.latest_held ? std::max(*w.latest_held, r) : r;
        // A plain tally that orders no other memory, so relaxed is enough.
        counters.viewer_keyframe_requests_suppressed.fetch_add(n, std::memory_order_relaxed);
        if (const auto gate = gate_not_honoured_.admit(now); gate.has_value()) {
            const std::uint64_t held = *gate;
            HLOG_DEBUG(kTarget,
                       "viewer keyframe request not honoured: it left the viewer before the last keyframe could reach "
                       "it, so that keyframe answers it (window = round trip + the keyframe's send time)",
                       {"requests", n}, {"since_keyframe_ms", since_keyframe_ms}, {"before_keyframe", r < w.sent},
                       {"window_ms", base::whole_ms(w.length)}, {"rtt_ms", w.rtt_ms}, {"rtt_from", w.rtt_from},
                       {"keyframe_bytes", w.bytes}, {"ahead_bytes", w.ahead_bytes}, {"drain_kbps", w.drain_kbps},
                       {"send_ms", w.send_ms}, {"keyframe_forced", w.forced}, {"suppressed_in_window", w.suppressed},
                       {"nacks_since_keyframe", nacks_since}, {"lines_held_back", held},
                       {"suppressed_total", totals_.suppressed});
        }
        return false;
    }
    Window& w = *window_;
    totals_.honoured += n;
    // The window held nothing back, so this request says nothing about whether that keyframe
    // arrived.
    if (!w.latest_held) {
        HLOG_TRACE(kTarget, "viewer keyframe request honoured: past the last keyframe's window", {"requests", n},
                   {"since_keyframe_ms", since_keyframe_ms}, {"window_ms", base::whole_ms(w.length)});
        return true;
    }
    // With the last held request at 200 ms, one at 700 ms is a re-ask and one at 2,000 ms a new
    // episode. Both are honoured; only the totals and the log differ. latest_held stays as it is
    // until the next keyframe opens a window.
    const bool reask = r - *w.latest_held < kReaskWithin;
    if (reask) {
        totals_.after_window += n;
    } else {
        totals_.new_episodes += n;
    }
    const auto gate = gate_after_.admit(now);
    if (gate.has_value()) {
        const std::uint64_t held = *gate;
        HLOG_DEBUG(kTarget,
                   fmt::format("viewer keyframe request honoured after the last keyframe's window: {}",
                               reask ? "the viewer still asks a repeat or two after a request the window held, so "
                                       "that keyframe, or a packet of it, did not make it"
                                     : "long after the last request the window held, so a new loss rather than that "
                                       "keyframe failing"),
                   {"kind", reask ? "reask" : "new_episode"}, {"requests", n}, {"since_keyframe_ms", since_keyframe_ms},
                   {"since_last_held_ms", base::whole_ms(r - *w.latest_held)}, {"reask_within_ms", 1500},
                   {"window_ms", base::whole_ms(w.length)}, {"past_window_ms", base::whole_ms(r - end)}, {"rtt_ms", w.rtt_ms},
                   {"rtt_from", w.rtt_from}, {"keyframe_bytes", w.bytes}, {"send_ms", w.send_ms},
                   {"suppressed_in_window", w.suppressed}, {"lines_held_back", held},
                   {"after_window_total", totals_.after_window}, {"new_episodes_total", totals_.new_episodes});
    }
    return true;
}

// Some totals are parts of others and must not be added up: after_window, new_episodes and
// distrusted_honoured lie within honoured, and distrusted_live within distrusted.
void KeyframeWindow::log_totals() const {
    HLOG_DEBUG(kTarget,
               "viewer keyframe requests: session totals (suppressed: answered by a keyframe already on its way; "
               "after_window: the viewer asking again once its window had passed; new_episodes: a new loss after a "
               "window that had held some; distrusted: windows let go on the path's evidence — distrusted_live of "
               "them on the NACKs the transport counted live — and the requests honoured inside them)",
               {"keyframes", totals_.keyframes}, {"honoured", totals_.honoured}, {"suppressed", totals_.suppressed},
               {"joined", totals_.joined}, {"after_window", totals_.after_window},
               {"new_episodes", totals_.new_episodes}, {"distrusted", totals_.distrusted},
               {"distrusted_live", totals_.distrusted_live}, {"distrusted_honoured", totals_.distrusted_honoured});
}

}  // namespace halvern::core::keyframe_window
