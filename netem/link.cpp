/*
 * Settles the fate of a datagram in one pass at the moment it is offered: admit takes it through
 * the loss decision, the queue check, the bottleneck and the delay, and returns a due time or
 * nothing. The queue is not simulated step by step; it exists as a list of departure times in
 * LinkState, with busy_until carrying the bottleneck's position for rates and trace_cursor for
 * traces. Loss and jitter draw from one generator in that same state, so the order of draws is
 * part of the behaviour. Link time should not run backwards between calls, because backlog entries
 * removed at one time are gone for an earlier one.
 */
#include "netem/link.hpp"

#include <limits>

#include "base/int128.hpp"
#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "base/saturating.hpp"

namespace halvern::netem {

namespace {

constexpr std::string_view kTarget = "halvern_netem::link";

// A draw decides with probability q; certain outcomes take no draw.
bool decide(LinkState& link, double q) {
    if (q <= 0.0) return false;
    if (q >= 1.0) return true;
    return base::xoshiro_uniform(link.rng) < q;
}

// Moves the Gilbert-Elliott state as a side effect, so it must run no more than once per datagram;
// admit calls it at one of two places, chosen by loss_at.
bool lost(LinkState& link) {
    return std::visit(base::Overload{
                          [](const loss::None&) { return false; },
                          [&](const loss::Bernoulli& b) { return decide(link, b.p); },
                          [&](const loss::GilbertElliott& g) {
                              // With p_bad_to_good 0.25, loss_good 0 and loss_bad 1, a link in the
                              // bad state draws once: below 0.25 it turns good and the datagram
                              // survives, otherwise the datagram is lost without a second draw.
                              if (link.bad_state) {
                                  // decide() draws only when the outcome is uncertain.
                                  if (decide(link, g.p_bad_to_good)) link.bad_state = false;
                              } else {
                                  if (decide(link, g.p_good_to_bad)) link.bad_state = true;
                              }
                              return decide(link, link.bad_state ? g.loss_bad : g.loss_good);
                          },
                      },
                      link.config.loss);
}

void count_loss(LinkState& link) {
    ++link.lifetime.drop_loss;
    ++link.window.drop_loss;
}

// The time of trace opportunity `index`.
Duration opportunity_time(const capacity::Trace& trace, std::uint64_t index) {
    // The last offset doubles as the period. With offsets {10, 20}, index 3 is entry 1 of the
    // second pass: 1 * 20 + 20 = 40 ms. The list must not be empty, since n divides here;
    // next_opportunity yields no slot for an empty one.
    const std::uint64_t n = trace.opportunities_ms.size();
    const auto ms = static_cast<base::u128>(index / n) * trace.opportunities_ms.back() +
                    trace.opportunities_ms[index % n];
    const base::u128 secs = ms / 1000;
    // An index near the 64-bit limit times a long period needs the 128-bit arithmetic above;
    // seconds that do not fit a Duration end as Duration::max().
    if (secs > std::numeric_limits<std::uint64_t>::max()) return Duration::max();
    return {static_cast<std::uint64_t>(secs), static_cast<std::uint32_t>(ms % 1000) * 1'000'000u};
}

// Departure through a piecewise schedule, or nothing when an outage that
// never ends holds the datagram.
std::optional<Duration> piecewise_departure(const capacity::Piecewise& pw, Duration start, std::uint32_t wire) {
    const auto& points = pw.points;
    if (points.empty()) return std::nullopt;
    double bits = static_cast<double>(wire) * 8.0;
    // Finds the last point at or before start; of several points with the same time, the last one
    // wins. The points must be in ascending order for this search.
    auto j = static_cast<std::size_t>(
        std::upper_bound(points.begin(), points.end(), start, [](Duration t, const auto& p) { return t < p.at; }) -
        points.begin());
    // A start ahead of the first point already uses that point's rate.
    std::size_t current = j == 0 ? 0 : j - 1;
    double rate = std::max(points[current].kbps, 0.0) * 1000.0;
    Duration cursor = start;
    // Spends the datagram's bits segment by segment. With 8 kbps from 0 s, 0 from 1 s and 16 kbps
    // from 3 s, 1500 bytes (12000 bits) starting at 0 s send 8000 bits in the first second, none
    // during the outage, and the last 4000 in 0.25 s, so they depart at 3.25 s.
    while (true) {
        if (current + 1 == points.size()) {
            if (rate <= 0.0) return std::nullopt;
            return saturating_add(cursor, Duration::from_secs_f64(bits / rate));
        }
        const Duration boundary = points[current + 1].at;
        const double available = saturating_sub(boundary, cursor).as_secs_f64() * rate;
        // The test for a positive rate also matters for a datagram of zero wire bytes: its zero
        // bits would fit an outage segment, and the division would be 0 / 0.
        if (rate > 0.0 && available >= bits) return saturating_add(cursor, Duration::from_secs_f64(bits / rate));
        bits -= available;
        cursor = std::max(cursor, boundary);
        ++current;
        rate = std::max(points[current].kbps, 0.0) * 1000.0;
    }
}

// The queue's verdict; a refusal is counted and logged here.
bool queue_accepts(LinkState& link, std::uint32_t wire, Duration wait) {
    // The limits are inclusive: with a Bytes limit of 3000 and 1500 queued, another 1500 fits and
    // 1501 is refused. The caller must first remove departed entries from the backlog, or bytes
    // already sent would count against the limit.
    bool refused = std::visit(base::Overload{
                                  [](const queue::Unlimited&) { return false; },
                                  [&](const queue::Bytes& b) {
                                      return static_cast<base::u128>(link.backlog_bytes) + wire > b.limit;
                                  },
                                  [&](const queue::Delay& d) { return wait > d.limit; },
                              },
                              link.config.queue);
    if (!refused) return true;
    ++link.lifetime.drop_queue;
    ++link.window.drop_queue;
    HLOG_TRACE(kTarget, "queue full: dropped at the tail", {"link", link.name}, {"bytes", wire},
               {"backlog_bytes", link.backlog_bytes}, {"wait_ms", wait.as_ms_f64()});
    return false;
}

void never_delivered(const LinkState& link, Duration now) {
    HLOG_DEBUG(kTarget, "packet behind an outage that never ends: never delivered", {"link", link.name},
               {"at_ms", now.as_ms_f64()});
}

Schedule schedule(LinkState& link, Duration due, bool counted) {
    // Kept as a maximum because a reordered datagram may be due before an earlier one, and the
    // latest due time must not move back. The growing seq keeps datagrams with equal due times in
    // order of admission.
    link.last_due = std::max(link.last_due, due);
    ++link.seq;
    return {due, link.seq, counted};
}

}  // namespace

std::uint32_t wire_size(std::size_t payload_len, std::uint32_t overhead_bytes) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    // Clamping the length first keeps the 64-bit sum below from wrapping, whatever the payload
    // length.
    const std::uint64_t len = std::min<std::uint64_t>(payload_len, kMax);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(len + overhead_bytes, kMax));
}

namespace detail {

std::optional<Schedule> admit(LinkState& link, Duration now, std::size_t payload_len) {
    const std::uint32_t wire = wire_size(payload_len, link.config.overhead_bytes);
    ++link.lifetime.offered;

    // Ideal mode returns before any random draw and leaves the backlog, busy_until and the trace
    // cursor alone, so emulation later starts from an unused bottleneck. Taking the maximum with
    // last_due keeps datagrams in order if the delay is shortened meanwhile.
    if (link.ideal) return schedule(link, std::max(saturating_add(now, link.config.delay), link.last_due), false);

    if (link.config.loss_at == LossAt::Arrival && lost(link)) {
        count_loss(link);
        HLOG_TRACE(kTarget, "random loss before the queue", {"link", link.name}, {"bytes", wire});
        return std::nullopt;
    }

    // Removes what has left the bottleneck by now, so that backlog_bytes is current for the Bytes
    // check. An entry departing exactly at now is already out.
    while (!link.backlog.empty() && link.backlog.front().departure <= now) {
        link.backlog_bytes -= link.backlog.front().wire_bytes;
        link.backlog.pop_front();
    }

    Duration departure;
    if (const auto* trace = std::get_if<capacity::Trace>(&link.config.capacity)) {
        auto slot = next_opportunity(link, now);
        if (!slot) return std::nullopt;
        // The wait runs to the opportunity in which transmission starts, not to the one that
        // finishes it. The cursor has not moved yet, so a refused datagram uses up no capacity.
        if (!queue_accepts(link, wire, saturating_sub(opportunity_time(*trace, slot->index), now))) {
            return std::nullopt;
        }
        // At least 1, so that the divisions below are defined when bytes_per_opportunity is 0.
        const std::uint32_t per = std::max<std::uint32_t>(trace->bytes_per_opportunity, 1);
        std::uint64_t index = slot->index;
        std::uint32_t take = std::min(slot->bytes, wire);
        std::uint32_t left_in_slot = slot->bytes - take;
        const std::uint32_t remaining = wire - take;
        // With 1500 bytes per opportunity, slot 4 holding 500 free bytes and a wire size of 3600,
        // 500 go into slot 4 and 3100 remain. That takes 3 more opportunities, so the index
        // becomes 7, with 100 bytes used there and 1400 left for the next datagram.
        if (remaining > 0) {
            // Whole further opportunities of `per` bytes, the last one partly.
            const std::uint32_t more = remaining / per + (remaining % per != 0 ? 1 : 0);
            index = base::saturating_add<std::uint64_t>(index, more);
            take = remaining - (more - 1) * per;
            left_in_slot = trace->bytes_per_opportunity > take ? trace->bytes_per_opportunity - take : 0;
        }
        link.trace_cursor = TraceSlot{index, left_in_slot};
        // The datagram departs as a whole, at the opportunity that carries its last byte.
        departure = opportunity_time(*trace, index);
    } else {
        // Transmission is first in, first out: it starts once the datagram ahead has finished, or
        // now if the bottleneck is idle.
        const Duration start = std::max(link.busy_until, now);
        if (!queue_accepts(link, wire, saturating_sub(start, now))) return std::nullopt;
        // The Trace case is handled above and appears here only because the visitor must cover
        // every alternative.
        std::optional<Duration> out = std::visit(
            base::Overload{
                [&](const capacity::Unlimited&) -> std::optional<Duration> { return start; },
                [&](const capacity::Rate& r) -> std::optional<Duration> {
                    if (r.kbps <= 0.0) return std::nullopt;
                    return saturating_add(start, Duration::from_secs_f64(static_cast<double>(wire) * 8.0 /
                                                                          (r.kbps * 1000.0)));
                },
                [&](const capacity::Piecewise& p) { return piecewise_departure(p, start, wire); },
                [](const capacity::Trace&) -> std::optional<Duration> { return std::nullopt; },
            },
            link.config.capacity);
        // Returning before busy_until and the backlog change means a datagram held for ever does
        // not block those admitted after a later reconfigure.
        if (!out) {
            never_delivered(link, now);
            return std::nullopt;
        }
        departure = *out;
        link.busy_until = departure;
    }

    // Measured before the departure loss below, so a datagram lost there still counts towards the
    // maximum sojourn, as it does towards the backlog.
    const Duration sojourn = saturating_sub(departure, now);
    link.lifetime.max_sojourn = std::max(link.lifetime.max_sojourn, sojourn);
    link.window.max_sojourn = std::max(link.window.max_sojourn, sojourn);

    link.backlog.push_back({departure, wire});
    link.backlog_bytes += wire;

    if (link.config.loss_at == LossAt::Departure && lost(link)) {
        count_loss(link);
        HLOG_TRACE(kTarget, "random loss after the bottleneck", {"link", link.name}, {"bytes", wire});
        return std::nullopt;
    }

    Duration due = saturating_add(departure, link.config.delay);
    // Without jitter no number is drawn, so switching jitter on or off changes which draws later
    // loss decisions receive.
    if (!link.config.jitter.is_zero()) {
        const double u = base::xoshiro_uniform(link.rng);
        due = saturating_add(due, Duration::from_secs_f64(link.config.jitter.as_secs_f64() * u));
    }
    // Without reordering, jitter may only push a datagram back to its predecessor's due time: with
    // last_due at 50 ms, a result of 43 ms becomes 50 ms.
    if (!link.config.reorder) due = std::max(due, link.last_due);
    return schedule(link, due, true);
}

void log_configured(const LinkState& link) {
    const auto& c = link.config;
    HLOG_DEBUG(kTarget, "link configured", {"link", link.name}, {"capacity", capacity_text(c.capacity)},
               {"delay_ms", c.delay.as_ms_f64()}, {"queue", queue_text(c.queue)}, {"loss", loss_text(c.loss)},
               {"loss_at", loss_at_text(c.loss_at)}, {"jitter_ms", c.jitter.as_ms_f64()}, {"reorder", c.reorder},
               {"overhead_bytes", c.overhead_bytes});
}

base::Result<void> reconfigure(LinkState& link, LinkConfig config, Duration now, std::uint64_t in_flight) {
    // Checked before anything is touched, so a refused configuration leaves no partial change.
    if (auto checked = check_link_config(config); !checked) return checked;
    if (config == link.config) {
        HLOG_DEBUG(kTarget, "link reconfigure: unchanged", {"link", link.name});
        return {};
    }
    // The cursor counts opportunities of the old trace and would point at unrelated times in a new
    // one. busy_until stays, so under a rate new datagrams still queue behind those already
    // accepted.
    if (config.capacity != link.config.capacity) link.trace_cursor.reset();
    // A later return to Gilbert-Elliott then starts in the good state, while a change from one
    // such model to another keeps the current state.
    if (!std::holds_alternative<loss::GilbertElliott>(config.loss)) link.bad_state = false;
    HLOG_DEBUG(kTarget, "link reconfigured; packets already accepted keep their timing", {"link", link.name},
               {"at_ms", now.as_ms_f64()}, {"capacity", capacity_text(config.capacity)},
               {"was_capacity", capacity_text(link.config.capacity)}, {"delay_ms", config.delay.as_ms_f64()},
               {"queue", queue_text(config.queue)}, {"loss", loss_text(config.loss)},
               {"loss_at", loss_at_text(config.loss_at)}, {"jitter_ms", config.jitter.as_ms_f64()},
               {"in_flight", in_flight}, {"queued_bytes", link_queued_bytes(link, now)});
    // Assigned last, because the comparisons and the log entry above still need the old
    // configuration.
    link.config = std::move(config);
    return {};
}

}  // namespace detail

void set_link_mode(LinkState& link) {
    if (!link.ideal) return;
    // Logged before the reset, which would clear the count of packets offered in ideal mode.
    HLOG_DEBUG(kTarget, "link mode changed", {"link", link.name}, {"ideal", false}, {"at_ms", 0.0},
               {"handshake_packets", link.lifetime.offered});
    link.window = {};
    link.lifetime = {};
    // Datagrams still scheduled from ideal mode carry counted = false, so their later arrival does
    // not raise the fresh delivered count. last_due also survives, which keeps emulated datagrams
    // behind them unless reordering is allowed.
    link.ideal = false;
}

std::optional<TraceSlot> next_opportunity(const LinkState& link, Duration now) {
    const auto* trace = std::get_if<capacity::Trace>(&link.config.capacity);
    // The last offset is the period and divides below, so a trace ending at 0 has no usable
    // opportunity.
    if (trace == nullptr || trace->opportunities_ms.empty() || trace->opportunities_ms.back() == 0) return std::nullopt;
    const auto& opp = trace->opportunities_ms;
    const std::uint64_t n = opp.size();
    const base::u128 now_ns = static_cast<base::u128>(now.secs) * Duration::kNanosPerSec + now.nanos;
    const base::u128 period_ns = static_cast<base::u128>(opp.back()) * 1'000'000u;
    // Splits now into whole passes q and a remainder r, then looks r up in the offsets. With
    // offsets {10, 20} and now at 25 ms, q is 1 and r is 5 ms, so k is 0 and the index is 1 * 2 +
    // 0 = 2, which lies at 30 ms. As r is below the period, the search always finds an entry.
    const base::u128 q = now_ns / period_ns;
    const base::u128 r = now_ns - q * period_ns;
    const auto k = static_cast<std::uint64_t>(
        std::lower_bound(opp.begin(), opp.end(), r,
                         [](std::uint64_t ms, base::u128 rest) {
                             return static_cast<base::u128>(ms) * 1'000'000u < rest;
                         }) -
        opp.begin());
    const base::u128 wide = q * n + k;
    const std::uint64_t index = wide > std::numeric_limits<std::uint64_t>::max()
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : static_cast<std::uint64_t>(wide);
    // The cursor marks where the previous datagram ended. Its slot is shared while it has free
    // bytes and its time has not passed; a full slot moves the start at least one further, even if
    // the clock alone would allow an earlier one.
    if (link.trace_cursor) {
        const auto [c, b] = *link.trace_cursor;
        if (b > 0 && opportunity_time(*trace, c) >= now) return TraceSlot{c, b};
        return TraceSlot{std::max(index, c + (b == 0 ? 1 : 0)), trace->bytes_per_opportunity};
    }
    return TraceSlot{index, trace->bytes_per_opportunity};
}

Duration link_queue_wait(const LinkState& link, Duration now) {
    if (link.ideal) return {};
    if (const auto* trace = std::get_if<capacity::Trace>(&link.config.capacity)) {
        auto slot = next_opportunity(link, now);
        if (!slot) return {};
        return saturating_sub(opportunity_time(*trace, slot->index), now);
    }
    // busy_until is the same value admit starts from, so this agrees with the wait the queue check
    // sees.
    return saturating_sub(link.busy_until, now);
}

std::uint64_t link_queued_bytes(const LinkState& link, Duration now) {
    std::uint64_t bytes = 0;
    // The link is const here, so departed entries may still be listed and are skipped by the same
    // boundary admit uses: a departure at now no longer counts.
    for (const auto& entry : link.backlog) {
        if (entry.departure > now) bytes += entry.wire_bytes;
    }
    return bytes;
}

WindowStats take_window_stats(LinkState& link) {
    // Only the window restarts; the lifetime counters, raised alongside it in admit, keep running.
    return std::exchange(link.window, {});
}

}  // namespace halvern::netem
