#include "media/rtc/stats.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace pelago {

namespace {

using namespace std::chrono_literals;

MediaEgressStats egress_of(StreamTx& s, Instant now) {
    MediaEgressStats e;
    e.mid = s.mid;
    e.rid = s.rid;
    e.bytes = s.bytes_sent;
    e.packets = s.packets_sent;
    e.firs = s.firs_received;
    e.plis = s.plis_received;
    e.nacks = s.nacks_received;
    e.rtt = s.rtt;
    if (s.collects_loss_samples) {
        if (const auto loss = take_loss(s.loss_samples)) {
            e.loss = loss->fraction;
            e.loss_packets = loss->packets;
        }
    }
    e.timestamp = now;
    if (s.remote_report) {
        e.remote = RemoteIngressStats{s.remote_report->jitter, s.remote_max_seq, s.remote_report->packets_lost};
    }
    return e;
}

MediaIngressStats ingress_of(const StreamRx& s, Instant now) {
    MediaIngressStats i;
    i.mid = s.midrid.mid;
    i.rid = s.midrid.rid;
    i.bytes = s.stats.bytes;
    i.packets = s.stats.packets;
    i.firs = s.stats.firs;
    i.plis = s.stats.plis;
    i.nacks = s.stats.nacks;
    i.jitter = s.stats.jitter.value_or(0);
    i.rtt = s.rtt;
    i.loss = s.stats.fraction_lost;
    i.timestamp = now;
    if (s.sender_info) {
        i.remote = RemoteEgressStats{s.sender_info->info.sender_octet_count, s.sender_info->info.sender_packet_count};
    }
    return i;
}

}  // namespace

std::expected<void, std::string> merge_ingress(MediaIngressStats& into, MediaIngressStats&& from) {
    // Two streams of one mid and rid sum; anything else would mix streams.
    if (into.mid != from.mid) return std::unexpected(std::string("Cannot merge MediaIngressStats for different mids"));
    if (into.rid != from.rid) return std::unexpected(std::string("Cannot merge MediaIngressStats for different rids"));
    into.bytes += from.bytes;
    into.packets += from.packets;
    into.firs += from.firs;
    into.plis += from.plis;
    into.nacks += from.nacks;
    if (into.remote && from.remote) {
        into.remote->bytes += from.remote->bytes;
        into.remote->packets += from.remote->packets;
    } else if (from.remote) {
        into.remote = from.remote;
    }
    if (from.timestamp >= into.timestamp) {
        into.jitter = from.jitter;
        into.rtt = from.rtt;
        into.loss = from.loss;
        into.timestamp = from.timestamp;
    }
    return {};
}

namespace {

// Transport-wide feedback of the last second: lost over counted.
std::optional<float> egress_loss(const rtcp::TwccSendRegister& reg, Instant now) {
    std::uint64_t counted = 0;
    std::uint64_t lost = 0;
    const auto& records = reg.records();
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (!it->recv_report) continue;
        if (it->local_send_time + 1s < now) break;
        ++counted;
        if (!it->recv_report->remote_recv_time) ++lost;
    }
    if (counted == 0) return std::nullopt;
    return static_cast<float>(lost) / static_cast<float>(counted);
}

std::optional<Duration> twcc_rtt(const rtcp::TwccSendRegister& reg) {
    const auto& records = reg.records();
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (!it->recv_report) continue;
        const Instant arrived = it->recv_report->local_recv_time;
        return arrived > it->local_send_time ? arrived - it->local_send_time : Duration{};
    }
    return std::nullopt;
}

std::optional<float> ingress_loss(Session& s) {
    const auto first = s.twcc_rx.first_seq();
    const auto highest = s.twcc_rx.highest_seq();
    if (!first || !highest) return std::nullopt;
    const std::uint64_t expected = *highest - *first + 1;
    const std::uint64_t received = s.twcc_rx.registrations();
    const std::uint64_t expected_interval = expected - s.twcc_saved_expected;
    const std::uint64_t received_interval = received - s.twcc_saved_received;
    s.twcc_saved_expected = expected;
    s.twcc_saved_received = received;
    if (expected_interval == 0) return std::nullopt;
    const std::uint64_t lost = expected_interval > received_interval ? expected_interval - received_interval : 0;
    return static_cast<float>(lost) / static_cast<float>(expected_interval);
}

}  // namespace

std::optional<CountedLoss> take_loss(std::vector<streams::LossSample>& samples) {
    if (samples.empty()) return std::nullopt;
    std::stable_sort(samples.begin(), samples.end(),
                     [](const auto& a, const auto& b) { return a.max_seq < b.max_seq; });
    std::optional<CountedLoss> loss;
    if (samples.size() >= 2) {
        // The viewer reports a capacity drop's overflow over several reports,
        // and the stream withholds its frames for the keyframe that answers
        // it after the first of them: the overflow is this interval's loss
        // when the interval holds its first reports. In a later interval its
        // reports tell of packets sent in the one before, and with little
        // sent since to dilute them they read 90 % lost and cut the budget a
        // second time. A report left out weighs nothing: the next one counted
        // stands for the packets since the last one counted.
        float weighted = 0;
        float total = 0;
        std::uint64_t counted = 0;
        SeqNo from = samples.front().max_seq;
        bool loss_told = false;
        for (std::size_t i = 1; i < samples.size(); ++i) {
            const auto& x = samples[i];
            if (x.answered && !loss_told) continue;
            loss_told = loss_told || (!x.answered && x.fraction_lost > 0);
            const auto advance = static_cast<float>(x.max_seq - from);
            weighted += advance * x.fraction_lost;
            total += advance;
            counted += x.max_seq - from;
            from = x.max_seq;
        }
        const float l = weighted / total;
        if (std::isfinite(l)) loss = CountedLoss{l, counted};
    }
    samples.erase(samples.begin(), samples.end() - 1);
    return loss;
}

MediaStats media_stats(Session& s, Instant now) {
    MediaStats out;
    for (auto& [ssrc, stream] : s.streams_tx) {
        if (stream.bytes_sent == 0) continue;
        // One record a (mid, rid): a later stream of the same key replaces it.
        auto e = egress_of(stream, now);
        auto same = std::find_if(out.egress.begin(), out.egress.end(),
                                 [&](const MediaEgressStats& x) { return x.mid == e.mid && x.rid == e.rid; });
        if (same != out.egress.end()) {
            *same = std::move(e);
        } else {
            out.egress.push_back(std::move(e));
        }
    }
    for (const auto& [ssrc, stream] : s.rx.streams) {
        if (stream.ssrc == 0 || stream.stats.bytes == 0) continue;
        auto i = ingress_of(stream, now);
        auto same = std::find_if(out.ingress.begin(), out.ingress.end(),
                                 [&](const MediaIngressStats& x) { return x.mid == i.mid && x.rid == i.rid; });
        if (same != out.ingress.end()) {
            (void)merge_ingress(*same, std::move(i));  // found by the same mid and rid
        } else {
            out.ingress.push_back(std::move(i));
        }
    }
    PeerStats& p = out.peer;
    p.timestamp = now;
    p.bytes_rx = s.bytes_rx;
    p.bytes_tx = s.bytes_tx;
    if (s.bwe) p.bwe_tx = s.bwe->current_estimate();
    p.egress_loss_fraction = egress_loss(s.twcc_tx, now);
    p.rtt = twcc_rtt(s.twcc_tx);
    p.ingress_loss_fraction = ingress_loss(s);
    return out;
}

}  // namespace pelago
