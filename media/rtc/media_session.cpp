#include "media/rtc/media_session.hpp"

#include <array>
#include <numeric>

#include "media/rtcp/rtcp.hpp"

namespace pelago {


std::expected<void, RtcError> handle_session_timeout(Session& session, Instant /*now*/) {
    if (session.closing) return {};
    return {};
}

void handle_rtp(Session& session, Instant /*now*/, const RtpHeader& /*header*/,
                std::span<const std::uint8_t> datagram) {
    // No receive stream can know the packet until media is negotiated.
    (void)session;
    (void)datagram;
}

void handle_rtcp(Session& session, Instant /*now*/, std::span<const std::uint8_t> datagram) {
    (void)session;
    (void)datagram;
}

void clear_feedback_queues(Session& session) {
    session.feedback_tx.clear();
    session.feedback_rx.clear();
}

void reset_stream_tx(StreamTx& stream) {
    stream.bytes = 0;
    stream.packets = 0;
    stream.firs = 0;
    stream.plis = 0;
    stream.nacks = 0;
    stream.pending_keyframe.reset();
    stream.pending_remb.reset();
    stream.last_activity = already_happened();
}

std::optional<Instant> next_stream_timeout(const Session& session) {
    if (session.closing) {
        if (session.feedback_tx.empty()) return std::nullopt;
        return already_happened();
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> poll_packet(Session& session, srtp::SrtpContext* tx, Instant /*now*/) {
    if (session.feedback_tx.empty()) return std::nullopt;
    if (tx == nullptr) {
        session.feedback_tx.clear();
        return std::nullopt;
    }
    rtcp::Rtcp record = std::move(session.feedback_tx.front());
    session.feedback_tx.pop_front();
    std::vector<std::uint8_t> out(rtcp::rtcp_length_words(record) * 4 + srtp::kMaxSrtpRtcpOverhead);
    const auto len = rtcp::write_to(record, out);
    const auto protected_len = tx->protect_rtcp_in_place(out, len);
    out.resize(protected_len);
    if (session.raw_packets) session.raw_packets->push_back(rtc::RtcpTx{std::move(record)});
    return out;
}

std::expected<std::optional<event::MediaData>, RtcError> pop_depacketized(Session& /*session*/, Instant /*now*/) {
    return std::optional<event::MediaData>{};
}

void queue_goodbyes(Session& session) {
    std::vector<Ssrc> ssrcs;
    for (const auto& s : session.streams_tx) {
        ssrcs.push_back(s.ssrc);
        if (s.rtx) ssrcs.push_back(*s.rtx);
    }
    constexpr std::size_t kPerPacket = 31;
    for (std::size_t at = 0; at < ssrcs.size(); at += kPerPacket) {
        rtcp::Goodbye bye;
        for (std::size_t i = at; i < std::min(ssrcs.size(), at + kPerPacket); ++i) bye.reports.push(ssrcs[i]);
        session.feedback_tx.emplace_back(std::move(bye));
    }
}

const StreamTx* find_media(const Session& session, const Mid& mid) {
    if (mid == probe_mid()) return session.probe_present ? &session.probe : nullptr;
    for (const auto& s : session.streams_tx) {
        if (s.mid == mid) return &s;
    }
    return nullptr;
}

const Media* padding_target(const Session& session) {
    for (const auto& m : session.medias) {
        const bool sends = m.direction == Direction::SendOnly || m.direction == Direction::SendRecv;
        if (!m.rejected && sends && m.transport_cc) return &m;
    }
    return nullptr;
}

std::optional<double> estimate_report(EstimatorSlot& slot) {
    if (!slot.estimate_changed || slot.history.empty()) return std::nullopt;
    slot.estimate_changed = false;
    const double average =
        std::accumulate(slot.history.begin(), slot.history.end(), 0.0) / static_cast<double>(slot.history.size());
    if (slot.last_reported_average) {
        const double last = *slot.last_reported_average;
        const bool within = average > 0.95 * last && average < 1.05 * last;
        if (within && (slot.history.size() > 1 || average == last)) return std::nullopt;
    }
    slot.last_reported_average = average;
    return average;
}

std::optional<Event> poll_session_event(Session& session) {
    if (session.raw_packets && !session.raw_packets->empty()) {
        auto raw = std::make_unique<RawPacket>(RawPacket{std::move(session.raw_packets->front())});
        session.raw_packets->pop_front();
        return event::Raw{std::move(raw)};
    }
    if (session.app_feedback) {
        auto fb = std::move(*session.app_feedback);
        session.app_feedback.reset();
        return event::AppSpecificFeedback{std::move(fb)};
    }
    for (auto& s : session.streams_rx) {
        if (s.ssrc == 0 || !s.paused_changed) continue;
        s.paused_changed = false;
        return event::StreamPaused{s.ssrc, s.mid_rid.mid, s.mid_rid.rid, s.paused};
    }
    if (session.rtp_mode && session.pending_rtp) {
        auto p = std::move(*session.pending_rtp);
        session.pending_rtp.reset();
        return event::RtpPacket{std::move(p)};
    }
    for (auto& s : session.streams_tx) {
        if (!s.pending_keyframe) continue;
        const auto kind = *s.pending_keyframe;
        s.pending_keyframe.reset();
        return event::KeyframeRequest{s.mid, s.rid, kind};
    }
    for (auto& s : session.streams_rx) {
        if (!s.sender_report || s.sender_report_announced) continue;
        s.sender_report_announced = true;
        return SenderFeedback{s.mid_rid.mid, s.mid_rid.rid, s.sender_report->second, s.sender_report->first};
    }
    for (auto& s : session.streams_tx) {
        if (!s.pending_remb) continue;
        const double estimate = *s.pending_remb;
        s.pending_remb.reset();
        return event::EgressBitrateEstimate{event::EgressBitrateEstimate::Remb{estimate, s.mid}};
    }
    for (auto& m : session.medias) {
        if (m.added_pending) {
            m.added_pending = false;
            return event::MediaAdded{m.mid, m.kind, m.direction, m.simulcast};
        }
        if (m.changed_pending) {
            m.changed_pending = false;
            return event::MediaChanged{m.mid, m.direction};
        }
    }
    return std::nullopt;
}

}  // namespace pelago
