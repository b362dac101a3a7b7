#include "transport/webrtc/peer_turn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/log/log.hpp"
#include "transport/webrtc/detail/counters.hpp"
#include "transport/webrtc/log_target.hpp"

namespace halvern::transport::webrtc {
namespace {

constexpr Duration kOneMs = std::chrono::milliseconds(1);

using detail::sat_add;

Duration until(Instant from, Instant to) { return to > from ? to - from : Duration::zero(); }

}  // namespace

void note_timer_wake(TrafficWindow& w, Instant turn_time, Duration planned, Instant now) {
    w.woke_timer = sat_add(w.woke_timer, 1);
    if (planned == Duration::zero()) return;
    Instant due = turn_time + planned;
    auto late_us = now > due ? static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::microseconds>(now - due).count())
                             : 0;
    w.late_count = sat_add(w.late_count, 1);
    w.late_sum_us = sat_add(w.late_sum_us, late_us);
    w.late_max_us = std::max(w.late_max_us, late_us);
    if (late_us >= 4'000) w.late_over_4ms = sat_add(w.late_over_4ms, 1);
}

bool summarize_traffic(TrafficWindow& w, EgressGauges& gauges, Instant now) {
    if (now < w.window_start + std::chrono::seconds(1)) return false;
    const double s = std::chrono::duration<double>(now - w.window_start).count();
    const double kbps = static_cast<double>(w.bytes) * 8.0 / s / 1000.0;
    const auto egress = static_cast<std::uint32_t>(std::clamp(kbps, 0.0, 4'294'967'295.0));
    const std::uint32_t peak = std::max<std::uint32_t>(
        egress, static_cast<std::uint32_t>(static_cast<std::uint64_t>(gauges.egress_peak_kbps.load()) * 9 / 10));
    gauges.egress_kbps.store(egress, std::memory_order_relaxed);
    gauges.egress_peak_kbps.store(peak, std::memory_order_relaxed);
    std::string late = w.late_count == 0
                           ? std::string("-")
                           : fmt::format("{:.1f}/{:.1f}ms n={} >=4ms={}",
                                         static_cast<double>(w.late_sum_us) / static_cast<double>(w.late_count) / 1000.0,
                                         static_cast<double>(w.late_max_us) / 1000.0, w.late_count, w.late_over_4ms);
    HLOG_INFO(kTarget, "egress", {"turns_per_s", fmt::format("{:.0f}", static_cast<double>(w.turns) / s)},
              {"packets_per_s", fmt::format("{:.0f}", static_cast<double>(w.packets) / s)},
              {"egress_kbps", fmt::format("{:.0f}", kbps)},
              {"woke", fmt::format("t{} s{} m{}", w.woke_timer, w.woke_socket, w.woke_media)}, {"timer_late", late});
    if (w.send_failures > 0) {
        HLOG_DEBUG(kTarget, "udp send failed in the last second", {"count", w.send_failures},
                   {"last", w.last_send_failure.value_or("-")});
    }
    if (w.write_refusals > 0) {
        HLOG_DEBUG(kTarget, "media write refused by pelago in the last second", {"count", w.write_refusals},
                   {"last", w.last_write_refusal.value_or("-")});
    }
    w = TrafficWindow{};
    w.window_start = now;
    return true;
}

Duration plan_wait(const WaitInputs& in) {
    Duration wait = until(in.turn_time, in.next_timeout);
    if (!in.sent_this_turn && wait <= kOneMs) wait = kOneMs;
    if (in.stun_wait) wait = std::min(wait, std::max(*in.stun_wait, kOneMs));
    for (const auto& at : {in.held_answer_deadline, in.grace_deadline, in.dtls_check_at, in.pair_watch_at}) {
        if (at) wait = std::min(wait, until(in.turn_time, *at));
    }
    return wait;
}

void ReceiveFailures::failed(const std::string& error, Instant now) {
    total_ = sat_add(total_, 1);
    resting_ = true;
    HLOG_LIMITED(limit_, now, log::Level::Warn, kTarget, fmt::format("udp recv: {}", error), {"failures", total_});
}

}  // namespace halvern::transport::webrtc
