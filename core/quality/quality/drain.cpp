/*
 * Estimates how many of our frames are still on their way to the viewer, by setting its count
 * against the history of what was sent, and runs drain mode on that and on the round trip.
 * viewer_delivery turns a waiting report into a DeliveryRecord; drain_entry_vetoed weighs the
 * record against a long round trip, and enter_drain sets the mode. A low round trip, a long
 * silence, the viewer's count or a timeout then ends it, in each case through end_drain, which
 * leaves a brake at the resume budget. viewer_delivery has to run before drain_checks within a
 * tick.
 */
#include "core/quality/quality/drain.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log/log.hpp"
#include "core/quality/quality/controller.hpp"
#include "core/quality/quality/log_target.hpp"

namespace halvern::core::quality {
namespace {

// The oldest our own send queue may be, in milliseconds and inclusive, for a report to count as
// taken on a clean path.
constexpr std::uint32_t kFreshBelowQueueMs = 75;

// Written as !(v > 0) so that NaN gives 0 along with negatives; converting NaN or an out-of-range
// double to an integer would be undefined.
std::uint32_t clamp32(double v) {
    if (!(v > 0)) return 0;
    return v >= static_cast<double>(UINT32_MAX) ? UINT32_MAX : static_cast<std::uint32_t>(v);
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

log::Field opt_f(std::string_view name, std::optional<double> v, int scale = 1) {
    return v ? log::Field(name, static_cast<std::int64_t>(std::llround(*v / scale))) : log::Field(name, "-");
}

// The viewer's frames a second in its last report.
std::optional<double> viewer_fps(const DeliveryRecord& r) {
    // A report that counted no new frames gives none rather than 0, so callers can divide by the
    // result. The interval is raised to at least 1 ms for the same reason.
    const double fps = static_cast<double>(r.frames) * 1000.0 / static_cast<double>(std::max<std::uint64_t>(r.interval_ms, 1));
    return fps > 0 ? std::optional(fps) : std::nullopt;
}

// Time the frames in flight need to arrive, taken as the longer of two views: frames at the
// viewer's frame rate and bytes at its goodput. 6 frames at 30 fps need 200 ms, but if they hold
// 100000 bytes and goodput is 2000 kbps the bytes need 400 ms, and 400 is returned. One frame or
// less counts as 0; without a frame rate the answer is none.
std::optional<std::uint32_t> in_flight_ms(const ViewerDelivery& d) {
    if (!d.record) return std::nullopt;
    const DeliveryRecord& r = *d.record;
    const auto fps = viewer_fps(r);
    if (!fps) return std::nullopt;
    if (r.in_flight_frames <= 1) return 0u;
    double ms = r.in_flight_frames * 1000.0 / *fps;
    if (r.in_flight_bytes && r.goodput_kbps && *r.goodput_kbps > 0) {
        ms = std::max(ms, *r.in_flight_bytes * 8.0 / *r.goodput_kbps);
    }
    return clamp32(ms);
}

struct TwoRates {
    double fps = 0;
    std::uint32_t kbps = 0;
};
// Sums both reports before dividing, so the longer interval weighs more: 30 frames in 1000 ms and
// 10 in 2000 ms give 13.3 fps, not the 17.5 that averaging the two rates would. One report alone
// gives none.
std::optional<TwoRates> two_report_rates(const ViewerDelivery& d) {
    if (d.two_reports.size() < 2) return std::nullopt;
    std::uint64_t frames = 0, interval = 0;
    double bytes = 0;
    for (const auto& e : d.two_reports) {
        frames += e.frames;
        bytes += e.bytes;
        interval += e.interval_ms;
    }
    if (interval == 0) return std::nullopt;
    return TwoRates{static_cast<double>(frames) * 1000.0 / static_cast<double>(interval),
                    clamp32(bytes * 8.0 / static_cast<double>(interval))};
}

std::uint64_t now_ms(const QualityController& c) { return c.tick_clock.ms(); }

// With no record the age is the largest value, so it reads as too old; an arrival ahead of the
// tick clock reads as age 0.
std::uint64_t report_age_ms(const QualityController& c) {
    const auto& r = c.drain.delivery.record;
    if (!r) return UINT64_MAX;
    return now_ms(c) > r->arrival_ms ? now_ms(c) - r->arrival_ms : 0;
}

// The line under which a round trip says the path is clean for the
// viewer's count.
std::uint32_t clean_line_ms(const QualityController& c) {
    const auto& p = c.policy;
    const std::uint32_t half = p.drain_enter_rtt_ms / 2;
    const auto& base = c.receiver.rtt_base_ms;
    if (!base) return half;
    // The base is stretched by the larger of a factor and a margin, then held to half the drain
    // entry line. With a base of 40, a factor of 2, a margin of 50 and an entry line of 600, that
    // is max(80, 90), under 300, so 90. With no base yet, the half line stands in.
    const std::uint64_t inflated = std::max(sat_mul(*base, p.rtt_inflation), std::uint64_t{*base} + p.rtt_margin_ms);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(inflated, half));
}

}  // namespace

// How many frames had been sent at time t, read off the history with a straight line between
// samples: 30 frames at 1000 ms and 36 at 1200 ms give 33 at 1100 ms. A time before the oldest
// sample gives none, as the history can't tell; a time at or after the newest gives the newest
// count.
std::optional<double> DrainState::frames_sent_by(double t) const {
    if (history_count == 0) return std::nullopt;
    t = std::max(t, 0.0);
    const auto at = [&](std::size_t i) { return static_cast<double>(history(i).at.ms()); };
    const auto count = [&](std::size_t i) { return static_cast<double>(history(i).sample.frames); };
    if (t < at(0)) return std::nullopt;
    const std::size_t newest = history_count - 1;
    if (t >= at(newest)) return count(newest);
    // t is below the newest sample's time here, so the search stops with a sample still after i
    // and at(i + 1) stays in range.
    std::size_t i = 0;
    while (i + 1 < history_count && at(i + 1) <= t) ++i;
    const double span = at(i + 1) - at(i);
    const double share = span > 0 ? (t - at(i)) / span : 1.0;
    return count(i) + (count(i + 1) - count(i)) * share;
}

// The bytes that had been sent when the frame count reached x. Between samples it interpolates: if
// the count goes from 30 to 36 while bytes go from 60000 to 72000, x = 33 gives 66000. A count
// older than the history gives none.
std::optional<double> DrainState::delivery_at_count(double x) const {
    if (history_count == 0) return std::nullopt;
    const auto count = [&](std::size_t i) { return static_cast<double>(history(i).sample.frames); };
    const auto bytes = [&](std::size_t i) { return static_cast<double>(history(i).sample.bytes); };
    if (x < count(0)) return std::nullopt;
    // The counts never decrease: the first sample at or past x.
    std::size_t lo = 0, hi = history_count;
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (count(mid) < x) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // A count beyond the newest sample is held to the newest bytes. lo == 0 means x equals the
    // oldest count, and there is no earlier sample to interpolate from.
    if (lo == history_count) return bytes(history_count - 1);
    if (lo == 0) return bytes(0);
    const double a = count(lo - 1), b = count(lo);
    const double t = b > a ? (x - a) / (b - a) : 1.0;
    return bytes(lo - 1) + (bytes(lo) - bytes(lo - 1)) * t;
}

namespace {
// The first sample not earlier than the newest's time less the window.
std::size_t window_start(const DrainState& d, std::uint64_t window_ms) {
    // Needs a non-empty history, which both callers check first. When the history is shorter than
    // the window, the oldest sample is returned.
    const std::uint64_t newest = d.history(d.history_count - 1).at.ms();
    if (newest < window_ms) return 0;
    const std::uint64_t from = newest - window_ms;
    std::size_t i = 0;
    while (i + 1 < d.history_count && d.history(i).at.ms() < from) ++i;
    return i;
}
}  // namespace

// Divides by the time really between the two samples, not by the window asked for: with a window
// of 1000 ms but only 600 ms of history, 18 frames give 30 fps. A single sample, or a count that
// went back, gives 0.
double DrainState::sent_fps_over(std::uint64_t window_ms) const {
    if (history_count == 0) return 0;
    const auto& s = history(window_start(*this, window_ms));
    const auto& n = history(history_count - 1);
    const double secs = static_cast<double>(n.at.ms() - s.at.ms()) / 1000.0;
    if (secs <= 0) return 0;
    const std::uint64_t frames = n.sample.frames > s.sample.frames ? n.sample.frames - s.sample.frames : 0;
    return static_cast<double>(frames) / secs;
}

std::uint32_t DrainState::sent_kbps_over(std::uint64_t window_ms) const {
    if (history_count == 0) return 0;
    const auto& s = history(window_start(*this, window_ms));
    const auto& n = history(history_count - 1);
    const std::uint64_t ms = n.at.ms() - s.at.ms();
    if (ms == 0) return 0;
    const std::uint64_t bytes = n.sample.bytes > s.sample.bytes ? n.sample.bytes - s.sample.bytes : 0;
    // Bytes times 8 over milliseconds is kilobits a second: 250000 bytes in 1000 ms give 2000.
    const std::uint64_t kbps = sat_mul(bytes, 8) / ms;
    return kbps > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(kbps);
}

// The round trip has to fall under this line to end a drain. It is at most half of the entry line,
// so a path hovering near entry does not flip in and out. With a reference of 50, a factor of 2, a
// margin of 60 and an entry line of 800 it is 110; without a reference it is 400.
std::uint32_t exit_below_ms(const QualityController& c) {
    const auto& p = c.policy;
    const std::uint32_t half = p.drain_enter_rtt_ms / 2;
    if (!c.drain.mode || !c.drain.mode->ref_ms) return half;
    const std::uint64_t ref = *c.drain.mode->ref_ms;
    const std::uint64_t inflated = ref * p.rtt_inflation;
    if (inflated > UINT32_MAX) return half;
    const std::uint64_t line = std::max(inflated, ref + p.rtt_margin_ms);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(half, line));
}

// A percentage of the basis fixed at entry, never below kMinBudgetKbps: 3000 at 70 percent resumes
// at 2100. Without a mode it falls to the minimum, so end_drain has to ask before it clears the
// mode. A product that saturates gives the largest value, not a wrapped one.
std::uint32_t resume_kbps(const QualityController& c) {
    if (!c.drain.mode) return kMinBudgetKbps;
    const std::uint64_t product = sat_mul(c.drain.mode->resume_basis_kbps, c.policy.drain_resume_share_pct);
    if (product == UINT64_MAX || product / 100 > UINT32_MAX) return UINT32_MAX;
    return std::max(static_cast<std::uint32_t>(product / 100), kMinBudgetKbps);
}

void restart_viewer_delivery(QualityController& c, std::string_view why) {
    auto& d = c.drain.delivery;
    if (d.last || d.floor_frames) {
        HLOG_DEBUG(kQualityTarget,
                   "viewer delivery: its reports start over (no current word from the viewer until the next on-time "
                   "report on a clean path sets the reference again)",
                   {"why", why}, opt_f("floor_frames", d.floor_frames), {"reports", d.lateness.size()});
    }
    // The floor and the lateness samples are differences against the viewer's own count and clock,
    // so they mean nothing once either restarts. With last gone too, the next report has no
    // predecessor and counts 0 frames over 1000 ms.
    d.floor_frames.reset();
    d.last.reset();
    d.record.reset();
    d.lateness.clear();
    d.floor_window.clear();
    d.two_reports.clear();
}

void viewer_delivery(QualityController& c, const TickInput& in) {
    auto& d = c.drain.delivery;
    // Cleared even when no report waits, since drain_viewer_check must not judge an old record
    // again. The exchange empties the slot, so a report is taken once.
    d.taken_this_tick = false;
    const auto report = std::exchange(c.drain.viewer_report, std::nullopt);
    if (!report) return;
    const auto& p = c.policy;
    const auto& r = c.receiver;
    // 1. Arrival.
    const std::uint64_t age_ms = report->age_us / 1000;
    // Dates the report back to when it came in, on the tick clock: at 10000 ms an age of 350000 us
    // gives 9650. An age beyond the clock's own time gives 0.
    const std::uint64_t arrival = now_ms(c) > age_ms ? now_ms(c) - age_ms : 0;
    // 2. Counters or clocks that went back.
    if (d.last && ((d.last->viewer_ms && report->viewer_ms && *report->viewer_ms < *d.last->viewer_ms) ||
                   report->received < d.last->received)) {
        HLOG_DEBUG(kQualityTarget,
                   "viewer delivery: the viewer's count or clock went back (a new receiver or video element)",
                   {"received", report->received}, {"was_received", d.last->received},
                   report->viewer_ms ? log::Field("viewer_ms", *report->viewer_ms) : log::Field("viewer_ms", "-"),
                   d.last->viewer_ms ? log::Field("was_viewer_ms", *d.last->viewer_ms)
                                     : log::Field("was_viewer_ms", "-"));
        restart_viewer_delivery(c, "viewer-counters-back");
    }
    // 3. Lateness.
    std::optional<std::uint32_t> late_ms;
    // The two clocks have an unknown offset, so lateness is measured against the smallest
    // difference among the recent reports. Arrival 5000 with viewer time 1000 gives 4000, then
    // 6300 with 2000 gives 4300: the second report is 300 ms late. The new sample is stored before
    // the minimum is taken, so the result is never negative. Both clocks are held to the signed
    // maximum before the cast.
    if (report->viewer_ms) {
        constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
        const auto sample = static_cast<std::int64_t>(std::min(arrival, kMax)) -
                            static_cast<std::int64_t>(std::min(*report->viewer_ms, kMax));
        d.lateness.push_back(sample);
        if (d.lateness.size() > ViewerDelivery::kLateness) d.lateness.pop_front();
        const std::int64_t least = *std::min_element(d.lateness.begin(), d.lateness.end());
        const std::int64_t late = sample - least;
        late_ms = late >= static_cast<std::int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<std::uint32_t>(late);
    }
    // 4. Frames and interval.
    std::uint64_t frames = 0, interval_ms = 1000;
    // The viewer's own interval is used when it lies within 250 to 5000 ms; otherwise the gap
    // between arrivals is used, raised to at least 1000. Viewer times 900 ms apart give 900, while
    // 100 ms apart with arrivals 400 ms apart give 1000. The raise keeps reports that arrive
    // bunched together from showing a rate that is far too high.
    if (d.last) {
        frames = report->received > d.last->received ? report->received - d.last->received : 0;
        std::optional<std::uint64_t> by_viewer;
        if (d.last->viewer_ms && report->viewer_ms) {
            // This can't wrap: had the viewer's clock gone back, the restart above would have
            // emptied last.
            const std::uint64_t v = *report->viewer_ms - *d.last->viewer_ms;
            if (v >= 250 && v <= 5000) by_viewer = v;
        }
        const std::uint64_t by_arrival = arrival > d.last->arrival_ms ? arrival - d.last->arrival_ms : 0;
        interval_ms = by_viewer ? *by_viewer : std::max<std::uint64_t>(by_arrival, 1000);
    }
    // 5. A clean path.
    const bool clean = r.last_rtt_ms && *r.last_rtt_ms < clean_line_ms(c) && r.silent_for <= TickClock::from_ms(3000) &&
                       !c.drain.in_drain && r.drain_evidence_count == 0 && in.queue_age_ms <= kFreshBelowQueueMs;
    const bool on_time = late_ms && *late_ms <= p.delivery_fresh_late_ms;
    // 6. In flight.
    DeliveryRecord rec;
    rec.late_ms = late_ms;
    rec.arrival_ms = arrival;
    rec.frames = frames;
    rec.interval_ms = interval_ms;
    std::optional<double> sent_by, raw;
    // Compares the viewer's count with what we had sent one base round trip before the report
    // arrived. The difference may hold a constant offset between the two counts, so it is read
    // only against the floor below, not as frames in flight by itself.
    if (r.rtt_base_ms) {
        const double t = static_cast<double>(arrival) - static_cast<double>(*r.rtt_base_ms);
        sent_by = c.drain.frames_sent_by(t);
        if (sent_by) raw = *sent_by - static_cast<double>(report->received);
    }
    // Only an on-time report on a clean path may feed the reference; otherwise a standing backlog
    // would become the floor and then read as nothing in flight.
    if (raw && clean && on_time) d.floor_window.push_back({arrival, *raw});
    while (!d.floor_window.empty() && d.floor_window.front().arrival_ms + p.delivery_floor_window_ms < arrival) {
        d.floor_window.pop_front();
    }
    // The floor is the smallest difference still in the window. If the window has emptied, the
    // last floor stays in use until a clean report replaces it.
    if (!d.floor_window.empty()) {
        const bool first = !d.floor_frames;
        double least = d.floor_window.front().in_flight;
        for (const auto& e : d.floor_window) least = std::min(least, e.in_flight);
        d.floor_frames = least;
        if (first) {
            HLOG_DEBUG(kQualityTarget,
                       "viewer delivery: the reference for our frames in flight on a clean path is set — the viewer's "
                       "count is evidence for drain mode from here",
                       opt_f("floor_frames", d.floor_frames), opt_field("late_ms", late_ms),
                       opt_field("base_ms", r.rtt_base_ms));
        }
    }
    if (raw && d.floor_frames) {
        // With a raw difference of 20 and a floor of 18, 2 frames are in flight. A difference
        // below the floor counts as 0.
        rec.in_flight_frames = std::max(*raw - *d.floor_frames, 0.0);
        rec.in_flight_known = true;
    }
    // 7. Bytes.
    if (rec.in_flight_known) {
        // sent_by is set here, because in_flight_known needs raw and raw needs sent_by. The bytes
        // in flight are those sent between the two frame counts.
        const auto all = c.drain.delivery_at_count(*sent_by);
        const auto before = c.drain.delivery_at_count(*sent_by - rec.in_flight_frames);
        if (all && before) rec.in_flight_bytes = std::max(*all - *before, 0.0);
    }
    std::optional<double> delivered;
    if (d.last && d.floor_frames) {
        // Adding the floor turns the viewer's count into ours, so the byte history can be asked.
        // With a floor of 18, counts of 450 and then 480 ask for the bytes sent between our frames
        // 468 and 498.
        const auto now_b = c.drain.delivery_at_count(static_cast<double>(report->received) + *d.floor_frames);
        const auto was_b = c.drain.delivery_at_count(static_cast<double>(d.last->received) + *d.floor_frames);
        if (now_b && was_b) delivered = std::max(*now_b - *was_b, 0.0);
    }
    if (delivered) {
        rec.goodput_kbps = clamp32(*delivered * 8.0 / static_cast<double>(std::max<std::uint64_t>(interval_ms, 1)));
        d.two_reports.push_back({frames, *delivered, interval_ms});
        if (d.two_reports.size() > 2) d.two_reports.pop_front();
    } else {
        // A gap in the byte figures empties the pair, so the two-report rates come from reports
        // that followed one another.
        d.two_reports.clear();
    }
    // 8. The report is the last.
    d.last = LastViewerReport{report->viewer_ms, arrival, report->received};
    d.record = rec;
    d.taken_this_tick = true;
    const auto two = two_report_rates(d);
    const std::uint64_t window = p.delivery_rate_window_ms;
    HLOG_TRACE(kQualityTarget, "viewer delivery: the viewer's count of our frames, against what we sent",
               {"received", report->received}, {"frames", frames}, {"interval_ms", interval_ms},
               opt_field("late_ms", late_ms), {"on_time", on_time},
               rec.in_flight_known ? opt_f("in_flight_frames", rec.in_flight_frames) : log::Field("in_flight_frames", "-"),
               opt_f("in_flight_kb", rec.in_flight_bytes, 1000), opt_field("in_flight_ms", in_flight_ms(d)),
               opt_field("goodput_kbps", rec.goodput_kbps),
               two ? log::Field("two_reports_fps", fixed1(two->fps)) : log::Field("two_reports_fps", "-"),
               two ? log::Field("two_reports_kbps", two->kbps) : log::Field("two_reports_kbps", "-"),
               {"sent_fps", fixed1(c.drain.sent_fps_over(window))}, {"sent_kbps", c.drain.sent_kbps_over(window)},
               opt_field("base_ms", r.rtt_base_ms), {"clean_path", clean}, {"draining", c.drain.in_drain},
               {"drain_evidence", r.drain_evidence_count});
}

// True keeps the caller out of drain mode. The viewer's count may overrule the round trip only if
// it is recent, on time and has a reference; the first condition that fails is logged, and false
// leaves the decision to the round trip.
bool drain_entry_vetoed(QualityController& c, std::uint32_t rtt_ms, std::string_view by) {
    const auto& p = c.policy;
    const auto& d = c.drain.delivery;
    const std::uint64_t age = report_age_ms(c);
    const auto age_field = d.record ? log::Field("report_age_ms", age) : log::Field("report_age_ms", "-");
    std::string_view why;
    if (!d.record) {
        why = "no-report";
    } else if (age > p.delivery_report_age_ms) {
        why = "report-old";
    } else if (!d.record->late_ms) {
        why = "no-viewer-clock";
    } else if (*d.record->late_ms > p.delivery_fresh_late_ms) {
        why = "late";
    } else if (!d.record->in_flight_known) {
        why = "no-reference";
    }
    if (!why.empty()) {
        HLOG_DEBUG(kQualityTarget, "drain mode: no current word from the viewer's count; the round trip decides alone",
                   {"rtt_ms", rtt_ms}, {"by", by}, {"why", why},
                   d.record ? opt_field("late_ms", d.record->late_ms) : log::Field("late_ms", "-"), age_field);
        return false;
    }
    const DeliveryRecord& rec = *d.record;
    const double sent_fps = c.drain.sent_fps_over(p.delivery_rate_window_ms);
    const std::uint32_t sent_kbps = c.drain.sent_kbps_over(p.delivery_rate_window_ms);
    const auto flight_ms = in_flight_ms(d);
    const auto fps = viewer_fps(rec);
    const auto two = two_report_rates(d);
    // More than one frame in flight is a backlog when its delivery time is unknown or over the
    // limit, or when the viewer gets fewer frames a second than we send. 6 frames at 30 fps take
    // 200 ms; with 30 fps sent and a limit of 250 that is no backlog and the entry is vetoed, but
    // at 24 fps received it is one.
    const bool backlog =
        rec.in_flight_frames > 1 &&
        (!flight_ms || fps.value_or(0) < sent_fps || *flight_ms > p.drain_veto_within_ms);
    const auto message =
        backlog ? "drain mode: the viewer's own count agrees — a backlog of ours in flight"
                : "drain mode not entered: the viewer's own count, on time, says our frames are reaching it — the "
                  "round trip describes a queue an earlier sender report met, not the path now";
    HLOG_DEBUG(kQualityTarget, message, {"rtt_ms", rtt_ms}, {"by", by}, opt_f("in_flight_frames", rec.in_flight_frames),
               opt_field("in_flight_ms", flight_ms), {"within_ms", p.drain_veto_within_ms},
               fps ? log::Field("viewer_fps", fixed1(*fps)) : log::Field("viewer_fps", "-"),
               two ? log::Field("two_reports_fps", fixed1(two->fps)) : log::Field("two_reports_fps", "-"),
               two ? log::Field("two_reports_kbps", two->kbps) : log::Field("two_reports_kbps", "-"),
               {"sent_fps", fixed1(sent_fps)}, {"sent_kbps", sent_kbps}, {"viewer_frames", rec.frames},
               opt_field("late_ms", rec.late_ms), age_field, {"evidence", c.receiver.drain_evidence_count});
    return !backlog;
}

void enter_drain(QualityController& c, std::uint32_t rtt_ms, std::uint32_t line_ms, bool by_silence,
                 std::uint32_t sent_kbps, std::uint32_t budget_kbps) {
    auto& e = c.evidence;
    auto& r = c.receiver;
    auto& s = c.startup;
    const auto& p = c.policy;
    // 1. The resume's basis.
    const std::uint32_t capacity = e.evidence_kbps();
    // The basis is what was sent, held between kMinBudgetKbps and the known capacity: 4000 sent
    // against a capacity of 2500 gives 2500. A capacity of 0 means there is no evidence, and the
    // sent rate is taken as it is.
    const std::uint32_t basis = capacity != 0 ? std::min(std::max(sent_kbps, kMinBudgetKbps), capacity) : sent_kbps;
    HLOG_DEBUG(kQualityTarget,
               "drain mode: the path is holding a backlog of ours; nothing more is encoded until it drains",
               {"rtt_ms", rtt_ms}, {"line_ms", line_ms}, opt_field("ref_ms", r.drain_ref_ms),
               {"by_silence", by_silence}, {"sent_kbps", sent_kbps}, {"budget_kbps", budget_kbps},
               {"capacity_kbps", capacity}, {"resume_basis_kbps", basis},
               {"media_sent_kbps", c.drain.sent_kbps_over(1000)}, {"rung", format_rung(current_rung(c))});
    // 3. The brake.
    if (r.brake) {
        HLOG_DEBUG(kQualityTarget, "drain mode: the brake in force is dropped; the resume sets its own",
                   {"cap_kbps", r.brake->cap_kbps}, {"phase", brake_phase_word(r.brake->phase)},
                   {"silence_only", r.brake->silence_only}, {"by_loss", r.brake->by_loss});
        r.brake.reset();
    }
    // 4. An outage in progress is a stall.
    if (r.outage.kind != OutageState::Kind::None) {
        const bool recovering = r.outage.kind == OutageState::Kind::Recovering;
        HLOG_DEBUG(kQualityTarget, "drain mode: the outage in progress is a stall, not an outage; no outage re-anchor",
                   recovering ? log::Field("resumed_for_ms", r.outage.back_for.ms()) : log::Field("resumed_for_ms", "-"));
        r.outage = OutageState{};
    }
    // 5. The clean-collapse hold.
    if (const auto& hold = c.recovery.collapse_hold) {
        HLOG_DEBUG(kQualityTarget, "drain mode: the clean-collapse hold ends", {"anchor_kbps", hold->anchor_kbps},
                   {"held_ms", hold->held.ms()});
        c.recovery.collapse_hold.reset();
    }
    // 6. The startup queue window.
    if (!s.startup_queue_closed) {
        HLOG_DEBUG(kQualityTarget,
                   "startup queue window closed by drain mode (a jump already decided is kept for the resume)",
                   {"pending", format_rung(c, s.pending_jump)});
        // With a jump pending the window stays open, and end_drain sees the same pending jump and
        // skips the settle.
        if (!s.pending_jump) s.startup_queue_closed = true;
    }
    // 7. Reset.
    r.inflated_run = 0;
    // Runs and clocks gathered before the drain must not add up with what comes after it.
    // drain_evidence_count matters twice, as viewer_delivery calls no path clean while it is above
    // 0.
    r.silent_intervals = 0;
    r.path_step_run.count = 0;
    e.app_limited = TickClock::zero();
    e.pause_resume_window = TickClock::zero();
    r.with_report = false;
    r.by_silence = false;
    r.pending_kbps = 0;
    r.open_kbps = 0;
    e.carried_egress_kbps = 0;
    r.drain_evidence_count = 0;
    // 8. Drain mode.
    DrainMode m;
    // The drain keeps its own copy of the reference for its exit line, so a path change has to
    // clear both this and the receiver's; forget_drain_reference does.
    m.ref_ms = r.drain_ref_ms;
    m.entered_at_ms = now_ms(c);
    // Measured now, because the rate over the window sinks once nothing more is encoded.
    // drain_viewer_check later uses it as the bar for the viewer's rate.
    m.sent_before_fps = c.drain.sent_fps_over(p.delivery_rate_window_ms);
    m.entered_rtt_ms = m.peak_rtt_ms = m.last_rtt_ms = rtt_ms;
    m.resume_basis_kbps = basis;
    // mode and in_drain are set together here and cleared together in end_drain; drain_checks
    // reads both and counts on them agreeing.
    c.drain.mode = m;
    c.drain.in_drain = true;
    DrainEvent ev;
    ev.kind = DrainEvent::Kind::Entered;
    ev.rtt_ms = rtt_ms;
    ev.ref_ms = m.ref_ms;
    ev.line_ms = line_ms;
    ev.by_silence = by_silence;
    ev.sent_kbps = sent_kbps;
    ev.budget_kbps = budget_kbps;
    c.drain.event = ev;
}

// Judges one receiver report while draining. A fresh one can end the drain by its round trip; a
// stale one can end it only through a long enough silence. Outside a drain it does nothing.
void drain_report_checks(QualityController& c, const ReceiverReport& report) {
    if (!c.drain.mode) return;
    auto& r = c.receiver;
    auto& m = *c.drain.mode;
    const auto& p = c.policy;
    r.pending_kbps = 0;
    r.open_kbps = 0;
    c.evidence.carried_egress_kbps = 0;
    const std::uint32_t exit_line = exit_below_ms(c);
    if (report.fresh) {
        r.feedback_seen = true;
        r.silent_intervals = 0;
        r.silence_evidence_noted = false;
        c.ladder.silent_climb_logged = false;
        note_real_loss(c, report);
        if (m.reports != UINT32_MAX) ++m.reports;
        // A fresh report breaks the stale run even when it carries no round trip.
        m.stale_intervals = 0;
        if (!report.rtt_ms) {
            HLOG_DEBUG(kQualityTarget, "drain mode: a fresh report without a round trip; still draining");
            return;
        }
        const std::uint32_t rtt = *report.rtt_ms;
        m.peak_rtt_ms = std::max(m.peak_rtt_ms, rtt);
        m.last_rtt_ms = rtt;
        // A round trip at or over the entry line proves the backlog again and restarts the shorter
        // timeout. One between the exit and entry lines keeps the drain going but does not restart
        // it.
        if (rtt >= p.drain_enter_rtt_ms) m.since_proof = TickClock::zero();
        if (rtt < exit_line) {
            // end_drain empties the optional that m refers to, so m must not be touched after this
            // call.
            end_drain(c, "report", rtt);
            return;
        }
        HLOG_DEBUG(kQualityTarget, "drain mode: the path still holds our backlog", {"rtt_ms", rtt}, {"exit_below_ms", exit_line},
                   opt_field("ref_ms", m.ref_ms), {"held_ms", m.held.ms()}, {"peak_rtt_ms", m.peak_rtt_ms});
        return;
    }
    if (m.stale_intervals != UINT32_MAX) ++m.stale_intervals;
    // The last round trip's excess over the exit line is how long the rest of the backlog should
    // need: a last value of 900 and an exit line of 300 ask for 600 ms of silence. The count of
    // stale intervals must be reached as well, so a small excess can't end the drain after one
    // missed report.
    const std::uint32_t proven = m.last_rtt_ms > exit_line ? m.last_rtt_ms - exit_line : 0;
    if (m.stale_intervals >= p.drain_drained_stale && r.silent_for.at_least_ms(proven)) {
        HLOG_DEBUG(kQualityTarget,
                   "drain mode: the receiver has had nothing new of ours to report for longer than the backlog its "
                   "last report showed — the backlog is delivered",
                   {"stale_intervals", m.stale_intervals}, {"silent_ms", r.silent_for.ms()},
                   {"last_rtt_ms", m.last_rtt_ms}, {"exit_below_ms", exit_line});
        end_drain(c, "drained", std::nullopt);
        return;
    }
    HLOG_TRACE(kQualityTarget, "drain mode: no fresh report this interval", {"stale_intervals", m.stale_intervals},
               {"silent_ms", r.silent_for.ms()}, {"proven_ms", proven});
}

namespace {

// The viewer's own count, on a draining tick that took its report.
void drain_viewer_check(QualityController& c) {
    // Dereferences the mode without a test, so it may be called only while draining; drain_checks
    // sees to that. The conditions run from whether the report is about this drain, through
    // whether it is on time, to whether its count has a reference.
    const auto& p = c.policy;
    const auto& d = c.drain.delivery;
    const auto& m = *c.drain.mode;
    if (!d.taken_this_tick || !d.record) return;
    const DeliveryRecord& rec = *d.record;
    // The arrival is the dated-back time, so a report taken on this tick can still describe the
    // path before the drain. An arrival equal to the entry time counts as before.
    if (rec.arrival_ms <= m.entered_at_ms) {
        HLOG_TRACE(kQualityTarget, "drain mode: the viewer's report is from before the drain; not about it",
                   opt_field("late_ms", rec.late_ms));
        return;
    }
    if (!rec.late_ms || *rec.late_ms > p.delivery_fresh_late_ms) {
        HLOG_DEBUG(kQualityTarget,
                   "drain mode: the viewer's report came late (its data channel held up behind our queue); not current "
                   "evidence",
                   opt_field("late_ms", rec.late_ms), {"fresh_late_ms", p.delivery_fresh_late_ms},
                   {"held_ms", m.held.ms()});
        return;
    }
    if (!rec.in_flight_known) {
        HLOG_DEBUG(kQualityTarget, "drain mode: no reference for the viewer's count yet; the round trip decides alone",
                   {"held_ms", m.held.ms()});
        return;
    }
    const double fps = static_cast<double>(rec.frames) * 1000.0 / static_cast<double>(std::max<std::uint64_t>(rec.interval_ms, 1));
    const auto two = two_report_rates(d);
    const auto flight_ms = in_flight_ms(d);
    const std::uint32_t resume = resume_kbps(c);
    // One report has to beat the rate before the drain by a factor, while two together need only
    // match it. With 30 fps before and a factor of 1.5, a single report needs 45 fps and a pair
    // needs 30.
    const bool frames_rate = fps >= p.drain_leave_one_report * m.sent_before_fps || (two && two->fps >= m.sent_before_fps);
    // The byte rate needs two reports, so a single one can't end the drain, however good its frame
    // rate.
    const bool bytes_rate = two && two->kbps >= resume;
    const bool within = rec.in_flight_frames <= 1 || (flight_ms && *flight_ms <= p.drain_leave_within_ms);
    // Names the first condition that failed, in this order; an empty word means that all three
    // hold.
    const std::string_view why = !frames_rate ? "frames-rate" : !bytes_rate ? "bytes-rate" : !within ? "left" : "";
    const auto message =
        why.empty() ? "drain mode: the viewer's own count, on time, says our backlog is reaching it, at a rate the "
                      "resume fits in — the resume will follow it in"
                    : "drain mode: the viewer's own count does not end the drain (frames-rate: our frames reach it "
                      "fewer a second than we were sending; bytes-rate: our bytes slower than the resume would send — "
                      "either way a resume would build the backlog again; left: more is in flight than the bar)";
    HLOG_DEBUG(kQualityTarget, message, why.empty() ? log::Field("why", "-") : log::Field("why", why),
               opt_f("in_flight_frames", rec.in_flight_frames), opt_f("in_flight_kb", rec.in_flight_bytes, 1000),
               opt_field("in_flight_ms", flight_ms), {"within_ms", p.drain_leave_within_ms},
               {"viewer_fps", fixed1(fps)},
               two ? log::Field("two_reports_fps", fixed1(two->fps)) : log::Field("two_reports_fps", "-"),
               {"sent_before_fps", fixed1(m.sent_before_fps)},
               two ? log::Field("two_reports_kbps", two->kbps) : log::Field("two_reports_kbps", "-"),
               {"resume_kbps", resume}, opt_field("late_ms", rec.late_ms), {"held_ms", m.held.ms()},
               {"last_rtt_ms", m.last_rtt_ms}, {"exit_below_ms", exit_below_ms(c)});
    // This comes last because it clears the mode that m refers to, and the log above still reads
    // m.
    if (why.empty()) end_drain(c, "delivered", std::nullopt);
}

}  // namespace

// True while the drain goes on, which makes quality_tick stop early. The viewer's count is judged
// first, so a drain it ends does not go on to be counted as a timeout.
bool drain_checks(QualityController& c, const TickInput&) {
    if (!c.drain.mode) return c.drain.in_drain;
    drain_viewer_check(c);
    // The check above may have ended the drain and emptied the mode, so in_drain is read again
    // before the mode is dereferenced.
    if (!c.drain.in_drain) return false;
    auto& m = *c.drain.mode;
    const auto& p = c.policy;
    m.held.advance();
    m.since_proof.advance();
    // Two bounds apply: one runs from the last proof of a backlog, the other from the entry and is
    // not restarted. With bounds of 4000 and 10000 ms, a proof at 3000 lets the drain run on to
    // about 7000, while steady proofs still can't carry it past 10000.
    if (m.since_proof.at_least_ms(p.drain_max_ms) || m.held.at_least_ms(p.drain_max_proven_ms)) {
        HLOG_DEBUG(kQualityTarget,
                   "drain mode timed out (no report has proved the backlog for its bound, or its absolute bound "
                   "passed): resuming anyway; a path still holding a backlog will show it again in two reports",
                   {"held_ms", m.held.ms()}, {"since_proof_ms", m.since_proof.ms()}, {"max_ms", p.drain_max_ms},
                   {"max_proven_ms", p.drain_max_proven_ms}, {"exit_below_ms", exit_below_ms(c)},
                   {"peak_rtt_ms", m.peak_rtt_ms}, {"last_rtt_ms", m.last_rtt_ms}, {"reports", m.reports});
        end_drain(c, "timeout", std::nullopt);
        return false;
    }
    return true;
}

void end_drain(QualityController& c, std::string_view why, std::optional<std::uint32_t> report_rtt_ms) {
    if (!c.drain.mode) return;
    auto& r = c.receiver;
    auto& e = c.evidence;
    // Both figures are derived from the drain's mode and have to be read before it is taken out;
    // afterwards they would fall back to the half line and the minimum budget.
    const std::uint32_t exit_line = exit_below_ms(c);
    const std::uint32_t resume = resume_kbps(c);
    // Moves the mode out into a local copy, so the event and the log can still use its figures. A
    // second call finds no mode and returns at once.
    const DrainMode m = *std::exchange(c.drain.mode, std::nullopt);
    c.drain.in_drain = false;
    // The rung's budget leaves the brake's cap out, which gives the event a figure from before the
    // resume's brake.
    const std::uint32_t unbraked = rung_budget(c);
    // 2. The resume's brake.
    r.brake = Brake{std::nullopt, resume, true, false, BrakePhase::Holding};
    BrakeEvent be;
    be.kind = BrakeEventKind::Engaged;
    be.fresh = r.last_loss_pct.has_value();
    // The stored loss is scaled by 100 for the event, so 0.02 goes out as 2. With no loss figure 0
    // goes out and fresh is false.
    be.loss_pct = r.last_loss_pct.value_or(0) * 100.0f;
    be.rtt_ms = report_rtt_ms;
    be.rtt_base_ms = m.ref_ms;
    be.budget_before_kbps = unbraked;
    be.budget_after_kbps = std::min(unbraked, resume);
    be.cause = BrakeCause::Drain;
    r.brake_event = be;
    // 3. A re-anchor when the estimate is under the resume.
    const std::uint32_t estimate = c.ladder.live_estimate_kbps;
    // An estimate of 900 against a resume of 2100 asks for a re-anchor at 2100; an estimate equal
    // to the resume or above it is left alone.
    if (estimate < resume) {
        HLOG_DEBUG(kQualityTarget, "re-anchor decided: the drain left the estimate under the resume budget",
                   {"kbps", resume}, {"estimate_kbps", estimate},
                   {"since_last_reanchor_ms", clock_text(e.since_reanchor)});
        ReanchorRecord record = make_reanchor_record(c, ReanchorTrigger::DrainResume, resume, estimate, std::nullopt);
        // Only a drain ended by a report brings its own round trip; for the other endings the last
        // one known is recorded.
        record.rtt_ms = report_rtt_ms ? report_rtt_ms : r.last_rtt_ms;
        record.rtt_base_ms = m.ref_ms;
        c.recovery.last_reanchor = record;
        c.recovery.pending_reanchor_kbps = resume;
        // Restarted after the log above has read the time since the previous re-anchor.
        e.since_reanchor = TickClock::zero();
    } else {
        HLOG_DEBUG(kQualityTarget, "no re-anchor at the drain's end: the estimate already covers the resume budget",
                   {"estimate_kbps", estimate}, {"resume_kbps", resume});
    }
    // 4. The settle, unless a startup jump waits.
    const bool startup_move = c.startup.pending_jump.has_value();
    // quality_tick runs the settle before the pending jump and returns if it holds, so a settle
    // started here would keep a waiting startup jump back.
    if (!startup_move) restart_settle(c);
    r.path_step_run.count = 0;
    // The receiver has to show a clean round trip for the full clean_rtt_for_ms again before the
    // shared checks stop answering "rtt".
    r.clean_for = TickClock::zero();
    r.no_path_queue_for = TickClock::zero();
    r.inflated_run = 0;
    r.silent_intervals = 0;
    r.drain_evidence_count = 0;
    r.with_report = false;
    r.by_silence = false;
    e.app_limited = TickClock::zero();
    e.pause_resume_window = TickClock::zero();
    HLOG_DEBUG(kQualityTarget,
               "drain mode over: resuming with a keyframe at a conservative budget, held as a brake that the "
               "receiver's clean reports release",
               {"why", why}, opt_field("rtt_ms", report_rtt_ms), {"exit_below_ms", exit_line},
               opt_field("ref_ms", m.ref_ms), {"held_ms", m.held.ms()}, {"entered_rtt_ms", m.entered_rtt_ms},
               {"peak_rtt_ms", m.peak_rtt_ms}, {"reports", m.reports}, {"resume_basis_kbps", m.resume_basis_kbps},
               {"resume_kbps", resume}, {"unbraked_kbps", unbraked}, {"startup_move", startup_move});
    DrainEvent ev;
    ev.kind = DrainEvent::Kind::Left;
    ev.why = std::string(why);
    ev.exit_rtt_ms = report_rtt_ms;
    ev.exit_below_ms = exit_line;
    ev.held_ms = m.held.ms();
    ev.peak_rtt_ms = m.peak_rtt_ms;
    ev.reports = m.reports;
    ev.resume_kbps = resume;
    c.drain.event = ev;
}

// Drops a reference that belonged to the old path. A drain in progress is not ended: its own copy
// is cleared too, so from then on its exit line is half of the entry line.
void forget_drain_reference(QualityController& c, std::string_view why) {
    auto& r = c.receiver;
    if (r.drain_ref_ms || r.drain_evidence_count != 0) {
        HLOG_DEBUG(kQualityTarget, "path change: the drain reference and any drain evidence are forgotten",
                   {"why", why}, opt_field("ref_ms", r.drain_ref_ms), {"evidence", r.drain_evidence_count},
                   {"draining", c.drain.in_drain});
    }
    r.drain_ref_ms.reset();
    r.drain_evidence_count = 0;
    r.with_report = false;
    r.by_silence = false;
    if (c.drain.mode) c.drain.mode->ref_ms.reset();
}

}  // namespace halvern::core::quality
