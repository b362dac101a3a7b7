#include "media/rtcp/twcc/recv_register.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "media/common/log.hpp"
#include "media/rtcp/rtcp.hpp"
#include "media/rtcp/twcc/chunks.hpp"

namespace pelago::rtcp {
namespace {

constexpr const char* kTarget = "pelago::rtp_::rtcp::twcc";
constexpr auto kReferenceUnit = std::chrono::milliseconds(64);
constexpr auto kDeltaUnit = std::chrono::microseconds(250);
constexpr auto kMinInterval = std::chrono::milliseconds(50);
// A large delta spans +-8.192 s.
constexpr auto kLargeDeltaSpan = std::chrono::microseconds(8'192'000);
constexpr std::size_t kReservedBytes = 120;
constexpr std::size_t kMaxStatuses = 0xFFFF;

}  // namespace

void record_twcc_arrival(TwccRecvRegister& reg, std::uint16_t seq16, Instant arrival) {
    if (reg.time_start_ && arrival + kLargeDeltaSpan < *reg.time_start_) return;
    // Against the last entry; with none left (every reported one dropped),
    // against the highest number seen.
    const std::optional<TwccSeq> reference = reg.entries_.empty() ? reg.highest_ : reg.entries_.back().seq;
    const TwccSeq seq = extend_u16(reference, seq16);
    // A packet from the cycle before the very first one (the peer's counter
    // wrapped just before it) has no number below 0: the extension wraps to
    // the far end, and every later number would be extended against that.
    // Such a late packet is not kept.
    if (reference && seq > *reference && seq - *reference > 0x8000) return;
    if (!reg.first_) reg.first_ = seq;
    reg.highest_ = std::max(reg.highest_.value_or(seq), seq);
    ++reg.registrations_;

    auto& e = reg.entries_;
    auto at = e.end();
    if (!e.empty() && e.back().seq >= seq) {
        at = std::lower_bound(e.begin(), e.end(), seq, [](const auto& x, TwccSeq s) { return x.seq < s; });
        if (at != e.end() && at->seq == seq) return;
    }
    const auto index = static_cast<std::size_t>(at - e.begin());
    e.insert(at, {seq, arrival});
    if (index < reg.unreported_) reg.unreported_ = index;
    while (e.size() > TwccRecvRegister::kMaxEntries) {
        e.pop_front();
        if (reg.unreported_ > 0) --reg.unreported_;
    }
}

std::optional<Twcc> build_twcc_report(TwccRecvRegister& reg, std::size_t budget, Instant now) {
    if (!reg.has_unreported()) return std::nullopt;
    if (reg.last_built_ && now < *reg.last_built_ + kMinInterval) return std::nullopt;
    if (budget < 100 || budget > 10100) {
        PELAGO_WARN(kTarget, reg.log_session_, "Refuse to build too large Twcc report");
        return std::nullopt;
    }
    const auto& e = reg.entries_;
    const auto& first = e[reg.unreported_];
    if (!reg.time_start_) reg.time_start_ = first.arrival;
    const auto units = std::max<std::int64_t>(0, (first.arrival - *reg.time_start_) / kReferenceUnit);
    const Instant reference = *reg.time_start_ + units * kReferenceUnit;

    // The statuses from the first unreported entry on, and for each status
    // the count of entries it completes (so that `entries_for[n]` is how many
    // entries n statuses report).
    std::vector<PendingStatus> statuses;
    std::vector<std::size_t> entries_for{0};
    Instant previous = reference;
    for (std::size_t i = reg.unreported_; i < e.size(); ++i) {
        const std::size_t done = i - reg.unreported_;
        if (i > reg.unreported_) {
            const TwccSeq gap = e[i].seq - e[i - 1].seq - 1;
            if (statuses.size() + gap + 1 > kMaxStatuses) break;
            statuses.insert(statuses.end(), gap, PendingStatus{});
            entries_for.insert(entries_for.end(), gap, done);
        } else if (statuses.size() + 1 > kMaxStatuses) {
            break;
        }
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(e[i].arrival - previous).count();
        const std::int64_t ticks = us / 250;
        PendingStatus s;
        if (us >= 0 && us <= 63'750) {
            s = {TwccSymbol::ReceivedSmallDelta, static_cast<std::int16_t>(ticks)};
        } else if (ticks >= -32768 && ticks <= 32767) {
            s = {TwccSymbol::ReceivedLargeOrNegativeDelta, static_cast<std::int16_t>(ticks)};
        } else {
            break;
        }
        // The next delta counts from the time the peer will rebuild, not
        // from the true arrival, so that rounding does not add up.
        previous += ticks * kDeltaUnit;
        statuses.push_back(s);
        entries_for.push_back(done + 1);
    }

    // A budget too small for the reserved bytes leaves no room for chunks
    // (and must not wrap into an unlimited one).
    PackedStatuses packed = pack_twcc_statuses(statuses, budget > kReservedBytes ? budget - kReservedBytes : 0);
    if (packed.chunks.empty()) return std::nullopt;

    Twcc t{
        .sender_ssrc = 0,
        .ssrc = 0,
        .base_seq = static_cast<std::uint16_t>(first.seq),
        .status_count = static_cast<std::uint16_t>(packed.status_count),
        .reference_time = static_cast<std::uint32_t>(units) & 0xFF'FFFF,
        .feedback_count = reg.feedback_count_++,
        .chunks = std::move(packed.chunks),
        .delta = std::move(packed.delta),
    };
    reg.unreported_ += entries_for[packed.status_count];
    while (reg.unreported_ > reg.keep_) {
        reg.entries_.pop_front();
        --reg.unreported_;
    }
    reg.last_built_ = now;
    PELAGO_TRACE(kTarget, reg.log_session_, fmt::format("Created feedback TWCC: {}", to_string(Rtcp(t))));
    return t;
}

}  // namespace pelago::rtcp
