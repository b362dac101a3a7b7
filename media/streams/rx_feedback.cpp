// The receive streams' share of the session's timer step: the requests the
// application made, receiver reports, NACKs and the pause check.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/int128.hpp"
#include "base/log/log.hpp"
#include "media/common/log.hpp"
#include "media/rtcp/ntp.hpp"
#include "media/rtcp/rtcp.hpp"
#include "media/rtp/time_base.hpp"
#include "media/streams/stream_rx.hpp"

namespace pelago::streams {

namespace {

bool any_wants_nack(const ReceiveStreams& rx) {
    return std::any_of(rx.streams.begin(), rx.streams.end(), [](const auto& e) { return !e.second.suppress_nack; });
}

Duration rr_interval(const ReceiveStreams& rx, const StreamRx& s) {
    return s.rtx ? rx.settings.rr_interval_video : rx.settings.rr_interval_audio;
}

void take_requests(StreamRx& s, Ssrc feedback_ssrc, std::deque<rtcp::Rtcp>& out) {
    if (auto kind = s.pending_keyframe) {
        s.pending_keyframe.reset();
        if (*kind == KeyframeRequestKind::Pli) {
            ++s.stats.plis;
            out.emplace_back(rtcp::Pli{feedback_ssrc, s.ssrc});
        } else {
            ++s.stats.firs;
            rtcp::Fir fir{feedback_ssrc, {}};
            fir.reports.push(rtcp::FirEntry{s.ssrc, s.fir_seq});
            s.fir_seq = static_cast<std::uint8_t>(s.fir_seq + 1);
            out.emplace_back(std::move(fir));
        }
    }
    if (auto bitrate = s.pending_remb) {
        s.pending_remb.reset();
        out.emplace_back(rtcp::Remb{feedback_ssrc, 0, *bitrate, {s.ssrc}});
    }
}

// The reception report block of a stream's main register; advances the
// register's priors.
std::optional<rtcp::ReceptionReport> reception_report(StreamRx& s, Instant now) {
    if (!s.main_register || !s.main_register->first) return std::nullopt;
    auto& reg = *s.main_register;
    const SeqNo max = reg.nack.max();
    const SeqNo first = *reg.first;
    const std::uint64_t expected =
        max < first ? 0 : max - first == UINT64_MAX ? UINT64_MAX : max - first + 1;
    const std::uint64_t expected_interval = expected - std::min(expected, reg.expected_prior);
    const std::uint64_t received_interval = reg.received - std::min(reg.received, reg.received_prior);
    reg.expected_prior = expected;
    reg.received_prior = reg.received;

    std::uint8_t fraction = 0;
    if (expected_interval != 0 && expected_interval > received_interval) {
        const std::uint64_t lost_interval = expected_interval - received_interval;
        fraction = static_cast<std::uint8_t>(std::min<std::uint64_t>((lost_interval * 256) / expected_interval, 255));
        PELAGO_TRACE(kReceiveTarget, s.log_session, fmt::format("Reception fraction lost: {}", fraction));
    }

    rtcp::ReceptionReport r;
    r.ssrc = s.ssrc;
    r.fraction_lost = fraction;
    using halvern::base::i128;
    const i128 lost = std::clamp<i128>(static_cast<i128>(expected) - static_cast<i128>(reg.received), -8'388'608,
                                       8'388'607);
    // The 24-bit field of the wire: a negative count as its two's complement.
    r.packets_lost = static_cast<std::uint32_t>(static_cast<std::int32_t>(lost)) & 0x00ff'ffffu;
    r.max_seq = static_cast<std::uint32_t>(max);
    if (reg.previous) {
        const double ticks = std::round(static_cast<double>(reg.jitter) * reg.previous->clock_rate / 1e6);
        r.jitter = ticks <= 0 ? 0 : ticks >= 4294967295.0 ? 0xffff'ffffu : static_cast<std::uint32_t>(ticks);
    }
    if (s.sender_info) {
        r.last_sr_time = rtcp::ntp_middle32(rtcp::system_time_to_ntp(s.sender_info->info.ntp_time));
        const auto since = now > s.sender_info->arrival ? now - s.sender_info->arrival : Duration{};
        const auto nanos = static_cast<halvern::base::u128>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
        r.last_sr_delay = static_cast<std::uint32_t>(nanos * 65536 / 1'000'000'000);
    }
    return r;
}

void receiver_report(StreamRx& s, Instant now, Ssrc feedback_ssrc, const BeginningOfTime& time_base,
                     std::deque<rtcp::Rtcp>& out) {
    rtcp::ReceiverReport rr{feedback_ssrc, {}};
    if (auto r = reception_report(s, now)) {
        s.stats.fraction_lost = static_cast<float>(r->fraction_lost) / 255.0f;
        s.stats.jitter = r->jitter;
        rr.reports.push(*r);
    }
    const auto wall = std::chrono::time_point_cast<rtcp::WallTime::duration>(to_system_time(time_base, now));
    rtcp::Rtcp report = std::move(rr);
    rtcp::Rtcp extended = rtcp::ExtendedReport{feedback_ssrc, {rtcp::Rrtr{wall}}};
    PELAGO_TRACE(kReceiveTarget, s.log_session,
                 fmt::format("Created feedback RR/XR ({}): {} {}", midrid_text(s.midrid), rtcp::to_string(report),
                             rtcp::to_string(extended)));
    out.push_back(std::move(report));
    out.push_back(std::move(extended));
    s.last_rr = now;
}

void nack_stream(StreamRx& s, Ssrc feedback_ssrc, std::deque<rtcp::Rtcp>& out) {
    auto& reg = s.main_register->nack;
    const SeqNo max = reg.max();
    auto asks = [](const NackRegister::Slot* slot) {
        return slot && slot->received == 0 && slot->nacks < NackRegister::kMaxNacks;
    };
    std::vector<rtcp::Nack> packets;
    for (SeqNo n = reg.start(); n < max;) {
        auto* slot = reg.slot_mut(n);
        if (!asks(slot)) {
            ++n;
            continue;
        }
        ++slot->nacks;
        rtcp::NackEntry entry{static_cast<std::uint16_t>(n), 0};
        for (unsigned k = 0; k < 16; ++k) {
            if (max - n <= 1 + k) break;
            const SeqNo m = n + 1 + k;
            auto* other = reg.slot_mut(m);
            if (!asks(other)) continue;
            entry.blp = static_cast<std::uint16_t>(entry.blp | (1u << k));
            ++other->nacks;
        }
        if (packets.empty() || packets.back().reports.is_full())
            packets.push_back(rtcp::Nack{feedback_ssrc, s.ssrc, {}});
        packets.back().reports.push(entry);
        n = max - n > 17 ? n + 17 : max;
    }
    for (auto& p : packets) {
        rtcp::Rtcp nack = std::move(p);
        PELAGO_TRACE(kReceiveTarget, s.log_session, fmt::format("Created feedback NACK: {}", rtcp::to_string(nack)));
        ++s.stats.nacks;
        out.push_back(std::move(nack));
    }
}

}  // namespace

void stream_rx_timeout(ReceiveStreams& rx, Instant now, Ssrc feedback_ssrc, const BeginningOfTime& time_base,
                       std::deque<rtcp::Rtcp>& out) {
    for (auto& [ssrc, s] : rx.streams) take_requests(s, feedback_ssrc, out);

    for (auto& [ssrc, s] : rx.streams) {
        if (now >= add(s.last_rr, rr_interval(rx, s))) receiver_report(s, now, feedback_ssrc, time_base, out);
    }

    if (!rx.wants_nack) rx.wants_nack = any_wants_nack(rx);
    if (*rx.wants_nack && now >= add(rx.last_nack, kNackInterval)) {
        for (auto& [ssrc, s] : rx.streams) {
            if (!s.suppress_nack && s.main_register && s.main_register->nack.active())
                nack_stream(s, feedback_ssrc, out);
        }
        rx.last_nack = now;
    }

    for (auto& [ssrc, s] : rx.streams) {
        if (s.pause_deadline && *s.pause_deadline <= now) {
            s.paused = true;
            s.pause_changed = true;
            s.pause_deadline.reset();
        }
    }

    if (now > add(rx.last_sweep, kCacheSweepInterval)) {
        std::erase_if(rx.cache, [&](const auto& e) { return now - e.second.last_used > kCacheMaxIdle; });
        rx.last_sweep = now;
    }
}

std::optional<Instant> stream_rx_next_timeout(const ReceiveStreams& rx) {
    std::optional<Instant> earliest;
    auto consider = [&](Instant t) {
        if (!earliest || t < *earliest) earliest = t;
    };
    for (const auto& [ssrc, s] : rx.streams) consider(add(s.last_rr, rr_interval(rx, s)));
    if (rx.wants_nack.value_or(any_wants_nack(rx))) consider(add(rx.last_nack, kNackInterval));
    for (const auto& [ssrc, s] : rx.streams) {
        if (s.pause_deadline) {
            consider(*s.pause_deadline);
            break;
        }
    }
    return earliest;
}

std::optional<PauseChange> take_pause_change(ReceiveStreams& rx) {
    for (auto& [ssrc, s] : rx.streams) {
        if (s.pause_changed) {
            s.pause_changed = false;
            return PauseChange{s.ssrc, s.midrid, s.paused};
        }
    }
    return std::nullopt;
}

}  // namespace pelago::streams
