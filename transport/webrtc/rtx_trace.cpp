#include "transport/webrtc/rtx_trace.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace halvern::transport::webrtc {

namespace {

std::uint32_t inc(std::uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

void note_one(RtxTrace& t, std::uint16_t seq, base::Instant now) {
    auto it = t.nack_table.find(seq);
    if (it == t.nack_table.end()) {
        t.window.nacked = inc(t.window.nacked);
        if (t.nack_table.size() >= kNackNumbers) return;  // counted, not kept
        it = t.nack_table.emplace(seq, NackPending{}).first;
    } else {
        t.window.renacked = inc(t.window.renacked);
    }
    NackPending& e = it->second;
    if (e.times.size() < kNackTimesPerNumber) e.times.push_back(now);
    e.last_nack_at = now;
}

}  // namespace

void trace_nack(RtxTrace& t, std::span<const std::pair<std::uint16_t, std::uint16_t>> entries, base::Instant now) {
    std::size_t n = 0;
    for (const auto& [pid, mask] : entries) {
        if (++n > 31) break;
        note_one(t, pid, now);
        for (unsigned i = 0; i < 16; ++i) {
            if (mask & (1u << i)) note_one(t, static_cast<std::uint16_t>(pid + i + 1), now);
        }
    }
}

bool trace_rtx_packet(RtxTrace& t, std::span<const std::uint8_t> payload, bool padding, std::uint32_t rtp_ts,
                      base::Instant now) {
    if (padding || payload.size() < 2) return false;
    const auto seq = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
    auto it = t.nack_table.find(seq);
    if (it == t.nack_table.end() || it->second.times.empty()) {
        t.window.spurious = inc(t.window.spurious);
        return true;
    }
    const base::Instant asked = it->second.times.front();
    it->second.times.erase(it->second.times.begin());
    t.window.rtx = inc(t.window.rtx);
    const auto us = now > asked ? std::chrono::duration_cast<std::chrono::microseconds>(now - asked).count() : 0;
    t.window.rtx_delays_us.push_back(static_cast<std::uint64_t>(us));
    auto& rtp = t.window.rtx_rtp;
    if (rtp.size() < kRtxRtpKept && std::find(rtp.begin(), rtp.end(), rtp_ts) == rtp.end()) rtp.push_back(rtp_ts);
    return true;
}

void trace_frame(RtxTrace& t, std::uint32_t rtp_ts, bool keyframe, std::int64_t anchor_ms) {
    t.window.frames = inc(t.window.frames);
    if (keyframe) t.window.keyframes_rtp.push_back(rtp_ts);
    t.window.rtp_anchor_ms = t.window.rtp_anchor_ms ? std::min(*t.window.rtp_anchor_ms, anchor_ms) : anchor_ms;
}

std::optional<RtxWindow> harvest_rtx(RtxTrace& t, base::Instant now) {
    for (auto it = t.nack_table.begin(); it != t.nack_table.end();) {
        const auto& last = it->second.last_nack_at;
        const bool old = !last || (now > *last && now - *last >= std::chrono::seconds(2));
        if (!old) {
            ++it;
            continue;
        }
        const std::uint64_t left = it->second.times.size();
        const std::uint64_t sum = std::uint64_t{t.window.unanswered} + left;
        t.window.unanswered = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX));
        it = t.nack_table.erase(it);
    }
    RtxWindow w = std::move(t.window);
    t.window = RtxWindow{};
    if (w.frames == 0 && w.nacked == 0 && w.renacked == 0 && w.rtx == 0) return std::nullopt;
    return w;
}

std::string rtx_ms_text(std::vector<std::uint64_t> d) {
    if (d.empty()) return "-";
    std::sort(d.begin(), d.end());
    return fmt::format("{:.1f}/{:.1f}", static_cast<double>(d[(d.size() - 1) / 2]) / 1000.0,
                       static_cast<double>(d.back()) / 1000.0);
}

}  // namespace halvern::transport::webrtc
