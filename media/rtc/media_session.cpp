#include "media/rtc/media_session.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "media/common/log.hpp"
#include "media/packet/codec.hpp"
#include "media/packet/h264.hpp"
#include "media/rtc/send/rtcp_io.hpp"
#include "media/rtc/send/send_path.hpp"
#include "media/rtc/send/session_log.hpp"
#include "media/rtcp/ntp.hpp"
#include "media/rtcp/rtcp.hpp"
#include "media/srtp/profile.hpp"

namespace pelago {

namespace {

using namespace std::chrono_literals;

constexpr const char* kSendLog = "pelago::streams::send";
constexpr Duration kTwccInterval = 50ms;
constexpr std::size_t kMaxDlrrItems = 50;
// A resend carries the original sequence number in front of the payload.
constexpr std::size_t kRtxPrefix = 2;

// The send path's view of one session, with the adapters it reads through;
// lives for one call.
class RxSink final : public rtc::RxFeedbackSink {
public:
    explicit RxSink(Session& s) : s_(s) {}
    void sender_info(Ssrc ssrc, const rtcp::SenderInfo& info, Instant arrival) override {
        auto* stream = s_.rx.get(ssrc);
        if (!stream) return;
        stream->sender_info = streams::RxSenderInfo{info, arrival};
        if (stream->sender_info_pt_clock) {
            auto& t = stream->sender_info->info.rtp_time;
            t = MediaTime(t.ticks(), stream->sender_info_pt_clock->second);
        }
        if (std::find(s_.sender_reports_pending.begin(), s_.sender_reports_pending.end(), ssrc) ==
            s_.sender_reports_pending.end()) {
            s_.sender_reports_pending.push_back(ssrc);
        }
    }
    void round_trip(Ssrc ssrc, std::optional<Duration> rtt) override {
        if (auto* stream = s_.rx.get(ssrc)) stream->rtt = rtt;
    }
    void cname(Ssrc ssrc, std::string_view cname) override {
        if (auto* stream = s_.rx.get(ssrc)) stream->cname = std::string(cname);
    }

private:
    Session& s_;
};

// The send path's reading of the session's medias: a media is enabled
// while not rejected, and every negotiated payload entry is its own.
class SessionMedias final : public rtc::SendMedias {
public:
    explicit SessionMedias(const Session& session) {
        for (const auto& m : session.medias) views_.emplace_back(m, session.codec_config);
    }
    [[nodiscard]] std::size_t media_count() const override { return views_.size(); }
    [[nodiscard]] const rtc::SendMedia& media_at(std::size_t index) const override { return views_[index]; }

private:
    class View final : public rtc::SendMedia {
    public:
        View(const Media& m, const CodecConfig& c) : media_(&m), config_(&c) {}
        [[nodiscard]] Mid mid() const override { return media_->mid; }
        [[nodiscard]] sdp::Direction direction() const override { return media_->direction; }
        [[nodiscard]] sdp::MediaKind kind() const override { return media_->kind; }
        [[nodiscard]] bool enabled() const override { return !media_->rejected; }
        [[nodiscard]] const ExtensionMap& extensions() const override { return media_->extensions; }
        [[nodiscard]] std::span<const PayloadParams> payload_params() const override { return *config_; }

    private:
        const Media* media_;
        const CodecConfig* config_;
    };
    // Made for every packet sent: only the session's medias are built, the
    // first few in place, more of them on the heap.
    boost::container::small_vector<View, 4> views_;
};

struct SendContext {
    SendContext(Session& s, const BeginningOfTime& time_base)
        : medias(s),
          sink(s),
          view{s.send_settings, s.srtp_tx,      s.srtp_rx,  s.feedback_tx,  s.feedback_rx,
               s.raw_packets,   s.streams_tx,   s.probe,    sink,           s.rrtr,
               s.app_feedback,  s.twcc_tx,      s.twcc_next_seq, s.bwe,     s.pacer,
               medias,          time_base,      s.bytes_tx, s.send_buffer} {}
    SessionMedias medias;
    RxSink sink;
    rtc::SendSession view;
};

// Made for every output step: a session's few medias stay off the heap.
struct RxMedias {
    explicit RxMedias(Session& s) {
        views.reserve(s.medias.size());
        for (const auto& m : s.medias) views.emplace_back(m, s.work[m.mid].depack);
        for (auto& v : views) pointers.push_back(&v);
    }
    [[nodiscard]] std::span<streams::RxMedia* const> list() const { return {pointers.data(), pointers.size()}; }
    boost::container::small_vector<RxMediaView, 4> views;
    boost::container::small_vector<streams::RxMedia*, 4> pointers;
};

bool is_video_packetizer(Codec c) {
    switch (c) {
        case Codec::H264:
        case Codec::H265:
        case Codec::H266:
        case Codec::Vp8:
        case Codec::Vp9:
        case Codec::Av1: return true;
        default: return false;
    }
}

bool has_packetizer(Codec c) { return c != Codec::Rtx && c != Codec::Red && c != Codec::Unknown; }

// The send stream a frame of `media` with `rid` goes on.
StreamTx* stream_for_frame(Session& s, const Media& media, const std::optional<Rid>& rid) {
    if (media.mid == probe_mid() && !rid) return s.probe.active ? &s.probe.stream : nullptr;
    for (auto& [ssrc, stream] : s.streams_tx) {
        if (stream.mid != media.mid) continue;
        if (!rid || stream.rid == rid) return &stream;
    }
    return nullptr;
}

// The round trip of the newest packet the peer reported received: from its
// sending to the feedback that told of it.
std::optional<Duration> newest_round_trip(const rtcp::TwccSendRegister& reg) {
    const auto& records = reg.records();
    for (auto r = records.rbegin(); r != records.rend(); ++r) {
        if (r->recv_report && r->recv_report->remote_recv_time) {
            return r->recv_report->local_recv_time - r->local_send_time;
        }
    }
    return std::nullopt;
}

// Whether the stream's own keyframe request, for packets the viewer can no
// longer get, still waits for the path to stop dropping packets. While it
// waits the stream's frames are withheld, and with nothing sent no feedback
// comes to say the queue has drained: once they have been withheld for the
// round trip the newest feedback measured, what we sent before has left the
// queue, and the keyframe goes into an empty one.
bool loss_keyframe_held(const Session& session, const StreamTx& s, Instant now) {
    if (!s.pending_keyframe || !s.keyframe_for_loss || !session.bwe || !session.bwe->overflowing() ||
        now - *s.keyframe_for_loss >= streams::kLossKeyframeWait) {
        return false;
    }
    if (!streams::withholding(s, now)) return true;
    const auto rtt = newest_round_trip(session.twcc_tx);
    return !rtt || now - *s.withholding_since < *rtt;
}

// Whether the stream withholds its delta frames: while its keyframe for
// loss waits, and after the request went until the keyframe is written
// (the frames in between cannot be decoded either), up to the limit.
bool withholds_deltas(const Session& session, const StreamTx& s, Instant now) {
    return loss_keyframe_held(session, s, now) || streams::withholding(s, now);
}

// Extension values one payload of a frame carries: what only the first
// payload may carry leaves the later ones, what only the last may carry
// leaves the earlier ones.
// Set in the packet's own values: they are large, and this runs for every
// packet.
void set_payload_extensions(ExtensionValues& v, const ExtensionValues& frame, std::size_t i, std::size_t n) {
    v = frame;
    if (i > 0) {
        v.abs_capture_time.reset();
    }
    if (i + 1 < n) {
        v.video_orientation.reset();
        v.video_content_type.reset();
        v.video_timing.reset();
    }
}

// Step 11 of the estimator's timer work: the history of send targets.
void record_send_target(Session& s, Instant now) {
    if (!s.estimator || !s.bwe) return;
    note_send_target(*s.estimator, s.bwe->current_estimate(), now);
}

}  // namespace

void note_send_target(EstimatorSlot& slot, std::optional<double> target, Instant now) {
    slot.send_target = target;
    if (!target) return;
    if (slot.history_at.empty() || slot.history.back() != *target) {
        slot.estimate_changed = true;
        slot.history.push_back(*target);
        slot.history_at.push_back(now);
    }
    while (slot.history.size() > 1 && slot.history_at.front() + EstimatorSlot::kHistorySpan < now) {
        slot.history.erase(slot.history.begin());
        slot.history_at.erase(slot.history_at.begin());
        slot.estimate_changed = true;
    }
    slot.noted_at = now;
    // With more than one target in the history the average moves as the
    // newest one stands longer, changed or not.
    if (slot.history.size() > 1) slot.estimate_changed = true;
}

namespace {

Ssrc feedback_ssrc(Session& s) {
    if (!s.streams_tx.empty()) return s.streams_tx.begin()->second.ssrc;
    while (s.feedback_ssrc == 0) {
        std::array<std::uint8_t, 4> b{};
        (void)s.random.fill(b);
        const Ssrc c = (Ssrc{b[0]} << 24) | (Ssrc{b[1]} << 16) | (Ssrc{b[2]} << 8) | b[3];
        if (c != 0 && !s.rx.streams.contains(c)) s.feedback_ssrc = c;
    }
    return s.feedback_ssrc;
}

// The send streams' duties of the timer step: sender reports, the late
// set-up from their media, and the stamping of new queue entries.
void send_streams_timeout(Session& s, Instant now, const BeginningOfTime& time_base) {
    for (auto& [ssrc, stream] : s.streams_tx) {
        if (streams::sender_report_due(stream, now, s.send_settings.audio_report_interval,
                                       s.send_settings.video_report_interval) &&
            stream.kind != streams::StreamKind::Unknown) {
            streams::create_sender_report(stream, now, time_base, s.feedback_tx);
        }
        if (stream.kind == streams::StreamKind::Unknown) {
            const auto media = std::find_if(s.medias.begin(), s.medias.end(),
                                            [&](const Media& m) { return m.mid == stream.mid; });
            if (media != s.medias.end()) {
                const bool audio = media->kind == MediaKind::Audio;
                stream.kind = audio ? streams::StreamKind::Audio : streams::StreamKind::Video;
                stream.cname = media->stream_id;
                if (stream.rtx && !stream.pt_for_padding) {
                    for (const auto& p : s.codec_config) {
                        const bool kind_fits = audio ? (is_audio_codec(p.spec.codec) ||
                                                        p.spec.codec == Codec::TelephoneEvent)
                                                     : is_video_packetizer(p.spec.codec);
                        const bool remote = std::find(media->remote_pts.begin(), media->remote_pts.end(), p.pt) !=
                                            media->remote_pts.end();
                        if (!kind_fits || !remote || !p.resend) continue;
                        stream.pt_for_padding = p.pt;
                        PELAGO_TRACE(kSendLog, s.send_settings.log_session,
                                     fmt::format("StreamTx {} PT {} before first regular packet", ssrc, p.pt));
                        break;
                    }
                }
            }
        }
        streams::stamp_queue(stream, now);
    }
}

void dlrr_answers(Session& s, Instant now, const BeginningOfTime& time_base, Ssrc sender) {
    if (s.rrtr.empty()) return;
    const bool has_sr = std::any_of(s.feedback_tx.begin(), s.feedback_tx.end(), [](const rtcp::Rtcp& r) {
        return std::holds_alternative<rtcp::SenderReport>(r);
    });
    if (!has_sr) return;
    (void)time_base;
    rtcp::Dlrr dlrr;
    while (!s.rrtr.empty() && dlrr.items.size() < kMaxDlrrItems) {
        const auto e = s.rrtr.front();
        s.rrtr.pop_front();
        const auto since = now > e.arrived ? now - e.arrived : Duration{};
        const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(since).count() * 65536 / 1'000'000;
        dlrr.items.push_back({e.ssrc, e.ntp_middle,
                              static_cast<std::uint32_t>(std::min<std::int64_t>(delay, 0xffff'ffff))});
    }
    rtcp::ExtendedReport xr;
    xr.ssrc = sender;
    xr.blocks.emplace_back(std::move(dlrr));
    s.feedback_tx.emplace_back(std::move(xr));
}

// The estimator's and the pacer's timer work.
void estimator_and_pacer(Session& s, Instant now, rtc::SendSession& view) {
    PaddingTarget found{};
    if (s.srtp_tx) found = find_padding_target(s).value_or(PaddingTarget{});
    const Media* target = found.media;
    if (s.bwe) {
        auto probe = s.bwe->handle_timeout(now, target != nullptr, s.desired_bitrate.value_or(0));
        record_send_target(s, now);
        if (probe) {
            if (auto* leaky = s.pacer.leaky()) {
                PELAGO_TRACE("pelago::pacer::leaky", s.send_settings.log_session, "Probe start",
                             {"config", bwe::debug_text(*probe)});
                leaky->push_probe_cluster(*probe);
            }
        }
    }
    if (!s.srtp_tx) return;
    auto* leaky = s.pacer.leaky();
    if (target && leaky && leaky->has_probe_clusters()) {
        const std::pair<Mid, Pt> bound{target->mid, found.pt};
        if (!s.probe.active || s.probe.bound != bound) {
            streams::reset_stream_tx(s.probe.stream);
            s.probe.active = true;
            s.probe.bound = bound;
            s.probe.stream.pt_for_padding = found.pt;
        }
    } else if (s.probe.active) {
        streams::reset_stream_tx(s.probe.stream);
        s.probe.active = false;
        s.probe.bound.reset();
    }
    rtc::pacer_timer_step(view, now);
}

void twcc_feedback(Session& s, Instant now, Ssrc sender) {
    if (s.rx.streams.empty() || !s.twcc_feedback || !s.twcc_rx.has_unreported()) return;
    if (now < s.last_twcc + kTwccInterval) return;
    s.last_twcc = now;
    const std::size_t mtu = s.send_settings.mtu;
    if (mtu < 100 || mtu > 10'100) {
        PELAGO_WARN("pelago::rtp_::rtcp::twcc", s.send_settings.log_session, "Refuse to build too large Twcc report");
        return;
    }
    auto report = rtcp::build_twcc_report(s.twcc_rx, mtu, now);
    if (!report) return;
    report->sender_ssrc = sender;
    report->ssrc = s.rx.streams.begin()->first;
    PELAGO_TRACE(rtc::kSessionTarget, s.send_settings.log_session,
                 fmt::format("Created feedback TWCC: {}", rtcp::to_string(rtcp::Rtcp{*report})));
    s.feedback_tx.emplace_front(std::move(*report));
}

}  // namespace

std::optional<double> session_send_target(const bwe::SendSideEstimator& estimator) {
    // An inactive loss controller leaves the target to the delay-based
    // estimate.
    if (estimator.loss_state() == bwe::LossControllerState::DelayBased) return estimator.delay_based_estimate();
    return bwe::bounded_send_target(estimator);
}

std::size_t payload_room(const Session& session, const Media& media, const std::optional<Rid>& rid,
                         const ExtensionValues& frame, const BeginningOfTime& time_base) {
    // The header as the send path writes it: the frame's values with the
    // mid, the rid (a resend's rid_repair is as long), the send time and the
    // transport-wide number.
    RtpHeader h;
    h.has_extension = true;
    h.ext_vals = frame;
    h.ext_vals.mid = media.mid;
    h.ext_vals.rid = rid;
    h.ext_vals.abs_send_time = time_base.instant;
    h.ext_vals.transport_cc = 0;
    // Only its length is wanted: the bytes are written and never read, so
    // the scratch is not cleared first (for every frame).
    std::array<std::uint8_t, sizeof(rtc::SendBuffer::header)> scratch;
    const std::size_t header = write_rtp_header(h, scratch, media.extensions, time_base);
    const std::size_t tag = session.srtp_tx ? srtp::srtp_rtp_overhead(session.srtp_tx->profile())
                                            : srtp::srtp_rtp_overhead(srtp::SrtpProfile::AeadAes128Gcm);
    const std::size_t taken = header + tag + kRtxPrefix;
    const std::size_t mtu = session.send_settings.mtu / 16 * 16;
    return mtu > taken ? mtu - taken : 0;
}

std::expected<void, RtcError> packetize_step(Session& s, Instant now, const BeginningOfTime& time_base) {
    for (auto& media : s.medias) {
        if (media.payload_queue.empty()) continue;
        if (media.payload_queue.front().earliest && *media.payload_queue.front().earliest > now) continue;
        QueuedFrame frame = std::move(media.payload_queue.front());
        media.payload_queue.pop_front();

        StreamTx* stream = stream_for_frame(s, media, frame.rid);
        if (!stream) return std::unexpected(RtcError::plain(RtcError::Kind::NoSenderSource));
        const auto entry = std::find_if(s.codec_config.begin(), s.codec_config.end(),
                                        [&](const PayloadParams& p) { return p.pt == frame.pt; });
        if (entry == s.codec_config.end() || !has_packetizer(entry->spec.codec)) {
            return std::unexpected(
                RtcError::packet(media.mid, frame.pt, PacketError(PacketError::Kind::NoPacketizer)));
        }
        auto& slot = s.work[media.mid].packetizers[{frame.pt, frame.rid}];
        if (!slot.packetizer) {
            PacketizerSettings settings;
            std::array<std::uint8_t, 2> b{};
            (void)s.random.fill(b);
            settings.vp9_first_picture_id = static_cast<std::uint16_t>(((b[0] << 8) | b[1]) & 0x7fff);
            slot.packetizer = make_packetizer(entry->spec.codec, settings);
            slot.clock_rate = entry->spec.codec == Codec::G722 ? 8000 : entry->spec.clock_rate;
        }
        const bool use_red = media.redundancy && entry->red;
        if (!use_red) {
            slot.red.reset();
        } else if (!slot.red) {
            slot.red.emplace(s.red_distances);
        } else {
            slot.red->set_distances(s.red_distances);
        }
        const std::size_t room = payload_room(s, media, stream->rid, frame.extensions, time_base);
        const std::size_t limit = use_red ? (room > kRedPrimaryHeader ? room - kRedPrimaryHeader : 0) : room;
        auto payloads = slot.packetizer->packetize_reusing(limit, *frame.data, s.payload_pool->spares);
        if (!payloads) return std::unexpected(RtcError::packet(media.mid, frame.pt, payloads.error()));
        const MediaTime time = frame.rtp_time.frequency() == slot.clock_rate
                                   ? frame.rtp_time
                                   : frame.rtp_time.rebase(slot.clock_rate);
        const MarkerRule rule = slot.packetizer->marker_rule();
        const bool nackable = is_video_packetizer(entry->spec.codec) || entry->spec.codec == Codec::Null;
        const std::size_t n = payloads->size();
        const bool keyframe =
            n > 0 && entry->spec.codec == Codec::H264 &&
            std::any_of(payloads->begin(), payloads->end(), [](const Payload& p) { return h264_payload_is_idr(p); });
        if (keyframe) {
            stream->keyframe_from = stream->next_seq_no;
            if (streams::withholding(*stream, now)) stream->withheld_until = stream->next_seq_no;
        }
        // While the keyframe that mends the viewer's picture waits for the
        // path to stop dropping, the frames that depend on the broken one
        // cannot be decoded there. Sent, they only kept the overflowing
        // queue full, so it drained no faster than the budget left room
        // under the capacity, and the keyframe went behind a full queue.
        const bool withhold = !keyframe && entry->spec.codec == Codec::H264 && withholds_deltas(s, *stream, now);
        if (!withhold) {
            if (stream->withholding_since) {
                PELAGO_DEBUG(streams::kSendTarget, s.send_settings.log_session,
                             fmt::format("frames sent again {}, after {} ms withheld (ssrc {}, {} withheld in all)",
                                         keyframe ? "from a keyframe" : "without a keyframe",
                                         std::chrono::duration_cast<std::chrono::milliseconds>(
                                             now - *stream->withholding_since)
                                             .count(),
                                         stream->ssrc, stream->frames_withheld));
            }
            stream->withholding_since.reset();
        } else {
            if (!streams::withholding(*stream, now)) {
                stream->withholding_since = now;
                PELAGO_DEBUG(streams::kSendTarget, s.send_settings.log_session,
                             fmt::format("frames withheld while the keyframe that mends the viewer's picture waits "
                                         "for the path to stop dropping: the viewer cannot decode them (ssrc {})",
                                         stream->ssrc));
            }
            stream->frames_withheld += 1;
            continue;
        }
        // One shared block holds the frame's payloads, and each packet's
        // payload points into it. The packets leave the resend store in
        // order, so the block lives about as long as its last packet would
        // have; then its payloads and its memory are the pool's again.
        const auto frame_payloads = use_red ? nullptr : make_frame_payloads(s.payload_pool, std::move(*payloads));
        const auto timestamp = static_cast<std::uint32_t>(time.ticks());
        for (std::size_t i = 0; i < n; ++i) {
            // The payload is given at once: the shared empty one a packet
            // would start with costs two atomic counts a packet.
            streams::RtpPacket p{
                .seq_no = stream->next_seq_no++,
                .time = time,
                .payload = use_red ? std::make_shared<const std::vector<std::uint8_t>>(
                                         slot.red->wrap(frame.pt, timestamp, (*payloads)[i], room))
                                   : payload_of(frame_payloads, i),
                .nackable = nackable,
                .sender_info = std::nullopt,
            };
            p.header.payload_type = use_red ? *entry->red : frame.pt;
            p.header.ssrc = stream->ssrc;
            p.header.timestamp = timestamp;
            p.header.sequence_number = static_cast<std::uint16_t>(p.seq_no);
            p.header.marker = rule == MarkerRule::LastPayload ? i + 1 == n
                              : rule == MarkerRule::FromFrame  ? frame.marker
                                                               : false;
            set_payload_extensions(p.header.ext_vals, frame.extensions, i, n);
            streams::write_rtp(*stream, std::move(p), frame.wallclock);
        }
    }
    return {};
}

std::expected<void, RtcError> handle_session_timeout(Session& s, Instant now, const BeginningOfTime& time_base) {
    if (s.closing) return {};
    s.now = std::max(s.now, now);
    if (auto ok = packetize_step(s, now, time_base); !ok) return ok;
    const Ssrc sender = feedback_ssrc(s);
    streams::stream_rx_timeout(s.rx, now, sender, time_base, s.feedback_tx);
    send_streams_timeout(s, now, time_base);
    dlrr_answers(s, now, time_base, sender);
    SendContext ctx(s, time_base);
    estimator_and_pacer(s, now, ctx.view);
    twcc_feedback(s, now, sender);
    return {};
}

void handle_rtcp(Session& s, Instant now, std::span<const std::uint8_t> datagram, const BeginningOfTime& time_base) {
    SendContext ctx(s, time_base);
    rtc::handle_rtcp(ctx.view, now, datagram);
    if (s.raw_packets) {
        while (s.raw_packets->size() > kRawPacketLimit) {
            s.raw_packets->pop_front();
            ++s.raw_packets_dropped;
        }
    }
}

void update_pacer_rates(Session& s, const BeginningOfTime& time_base) {
    SendContext ctx(s, time_base);
    rtc::update_pacer_rates(ctx.view);
}

void push_raw_packet(Session& s, rtc::RawPacket packet) {
    if (!s.raw_packets) return;
    if (s.raw_packets->size() >= kRawPacketLimit) {
        s.raw_packets->pop_front();
        ++s.raw_packets_dropped;
    }
    s.raw_packets->push_back(std::move(packet));
}

void clear_feedback_queues(Session& session) {
    session.feedback_tx.clear();
    session.feedback_rx.clear();
}

void close_stream_tx(StreamTx& stream) {
    streams::reset_stream_tx(stream);
    stream.bytes_sent = 0;
    stream.bytes_resent = 0;
    stream.packets_sent = 0;
    stream.packets_resent = 0;
    stream.nacks_received = 0;
    stream.plis_received = 0;
    stream.firs_received = 0;
    stream.pending_keyframe.reset();
    stream.remb_estimate.reset();
}

std::optional<Instant> next_stream_timeout(Session& s, Instant now, const BeginningOfTime& time_base) {
    if (s.closing) {
        if (s.feedback_tx.empty()) return std::nullopt;
        return already_happened();
    }
    std::optional<Instant> best;
    auto take = [&best](std::optional<Instant> c) {
        if (c && (!best || *c < *best)) best = c;
    };
    for (const auto& m : s.medias) {
        if (m.payload_queue.empty()) continue;
        take(m.payload_queue.front().earliest.value_or(now));
    }
    if (!s.feedback_tx.empty()) take(now);
    RxMedias rx(s);
    take(streams::rx_next_timeout(s.rx, rx.list(), s.depack_settings));
    if (s.twcc_feedback && s.twcc_rx.has_unreported() && !s.rx.streams.empty()) take(s.last_twcc + kTwccInterval);
    SendContext ctx(s, time_base);
    if (auto t = rtc::next_stream_timeout(ctx.view, now, std::nullopt)) take(t->at);
    return best;
}

std::optional<std::vector<std::uint8_t>> poll_packet(Session& s, Instant now, const BeginningOfTime& time_base) {
    if (!s.srtp_tx) {
        // Nothing can be protected yet: queued feedback is dropped.
        s.feedback_tx.clear();
        return std::nullopt;
    }
    SendContext ctx(s, time_base);
    auto d = rtc::poll_packet(ctx.view, now);
    if (s.raw_packets) {
        while (s.raw_packets->size() > kRawPacketLimit) {
            s.raw_packets->pop_front();
            ++s.raw_packets_dropped;
        }
    }
    return d;
}

std::expected<std::optional<event::MediaData>, RtcError> pop_depacketized(Session& s, Instant now) {
    if (s.rtp_mode || s.medias.empty()) return std::optional<event::MediaData>{};
    // A session that only sends has no depacketizing buffer at all; the
    // output step asks on every pass.
    const bool buffered =
        std::any_of(s.work.begin(), s.work.end(), [](const auto& w) { return !w.second.depack.empty(); });
    if (!buffered) return std::optional<event::MediaData>{};
    RxMedias rx(s);
    auto popped = streams::pop_depacketized(rx.list(), now, s.depack_settings, s.codec_config);
    if (!popped) return std::optional<event::MediaData>{};
    if (!*popped) {
        return std::unexpected(RtcError::packet(popped->error().mid, popped->error().pt, popped->error().error));
    }
    streams::MediaData& m = **popped;
    event::MediaData out;
    out.mid = m.mid;
    out.pt = m.pt;
    out.rid = m.rid;
    out.time = m.time;
    if (m.data) out.data = *m.data;
    return std::optional<event::MediaData>{std::move(out)};
}

void queue_goodbyes(Session& session) {
    std::vector<Ssrc> ssrcs;
    for (const auto& [key, s] : session.streams_tx) {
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
    if (mid == probe_mid()) return session.probe.active ? &session.probe.stream : nullptr;
    for (const auto& [key, s] : session.streams_tx) {
        if (s.mid == mid) return &s;
    }
    return nullptr;
}

std::optional<PaddingTarget> find_padding_target(const Session& session) {
    for (const auto& m : session.medias) {
        const bool sends = m.direction == Direction::SendOnly || m.direction == Direction::SendRecv;
        if (m.rejected || !sends || !rtc::has_extension(m.extensions, ExtensionKind::TransportSequenceNumber)) continue;
        for (const auto& p : session.codec_config) {
            const bool kind_fits =
                m.kind == MediaKind::Audio ? is_audio_codec(p.spec.codec) : !is_audio_codec(p.spec.codec);
            const bool remote = m.remote_pts.empty() ||
                                std::find(m.remote_pts.begin(), m.remote_pts.end(), p.pt) != m.remote_pts.end();
            if (p.fb_transport_cc && kind_fits && remote) return PaddingTarget{&m, p.pt};
        }
        return std::nullopt;
    }
    return std::nullopt;
}

const Media* padding_target(const Session& session) {
    const auto t = find_padding_target(session);
    return t ? t->media : nullptr;
}

namespace {

// The mean of the entries, or of the targets each weighed by how long it
// stood, whichever is higher. The climb of the delay-based control adds a
// target every 25 ms, while a probe's jump stands as one entry, so the mean
// of the entries held the report at the climb's level for the whole span
// after a probe had found the path's capacity (back up from 1.5 to 20
// Mbit/s: 2.3 Mbit/s reported for 3 s while the target stood at 5.8).
// Weighed by time alone, the hold after a cut would weigh down the climb
// that follows it, and every budget built on the report with it; the
// report is never under what the entries say. Entries made at one instant,
// or a history without their instants, have the entries' mean.
double history_mean(const EstimatorSlot& slot) {
    const std::vector<double>& h = slot.history;
    const double plain = std::accumulate(h.begin(), h.end(), 0.0) / static_cast<double>(h.size());
    if (slot.history_at.size() != h.size() || !slot.noted_at) return plain;
    double weighted = 0;
    double span = 0;
    for (std::size_t i = 0; i < h.size(); ++i) {
        const Instant until = i + 1 < h.size() ? slot.history_at[i + 1] : std::max(*slot.noted_at, slot.history_at[i]);
        // Whole microseconds keep the sums of whole rates exact.
        const auto stood = static_cast<double>(
            std::chrono::duration_cast<std::chrono::microseconds>(until - slot.history_at[i]).count());
        weighted += stood * h[i];
        span += stood;
    }
    return span > 0 ? std::max(plain, weighted / span) : plain;
}

}  // namespace

std::optional<double> estimate_report(EstimatorSlot& slot) {
    if (!slot.estimate_changed || slot.history.empty()) return std::nullopt;
    slot.estimate_changed = false;
    // The mean smooths the delay-based saw while the target holds or
    // climbs. After a fall it would still hold up to 3 s of targets from
    // before it: after a capacity drop to 1.5 Mbit/s from 20 the report
    // stood at 2 to 3 times the estimator's own target for two seconds, and
    // every budget built on it overfilled the link's queue. A fall is
    // reported as the target itself.
    const double average = std::min(history_mean(slot), slot.history.back());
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
    while (auto change = streams::take_pause_change(session.rx)) {
        if (change->ssrc == 0) continue;
        PELAGO_DEBUG(streams::kReceiveTarget, session.send_settings.log_session,
                     fmt::format("{} StreamRx with {} and SSRC: {}", change->paused ? "Paused" : "Unpaused",
                                 streams::midrid_text(change->midrid), change->ssrc));
        return event::StreamPaused{change->ssrc, change->midrid.mid, change->midrid.rid, change->paused};
    }
    if (session.rtp_mode && session.pending_rtp) {
        auto p = std::move(*session.pending_rtp);
        session.pending_rtp.reset();
        return event::RtpPacket{std::move(p)};
    }
    // One walk over the send streams serves both of their kinds of event:
    // a keyframe request goes before the sender reports, an estimate after.
    StreamTx* remb = nullptr;
    for (auto& [key, s] : session.streams_tx) {
        if (!remb && s.remb_estimate) remb = &s;
        if (!s.pending_keyframe) continue;
        // The stream's own request waits until the path stops dropping
        // packets: after a capacity drop, keyframes asked for at once went
        // into the overflowing queue, lost packets of their own, and the
        // picture stood until the next one.
        if (loss_keyframe_held(session, s, session.now)) continue;
        s.keyframe_for_loss.reset();
        const auto kind =
            *s.pending_keyframe == streams::KeyframeRequestKind::Fir ? KeyframeRequestKind::Fir : KeyframeRequestKind::Pli;
        s.pending_keyframe.reset();
        return event::KeyframeRequest{s.mid, s.rid, kind};
    }
    while (!session.sender_reports_pending.empty()) {
        const Ssrc ssrc = session.sender_reports_pending.front();
        session.sender_reports_pending.erase(session.sender_reports_pending.begin());
        const auto* s = session.rx.get(ssrc);
        if (!s || !s->sender_info) continue;
        return SenderFeedback{s->midrid.mid, s->midrid.rid, s->sender_info->arrival, s->sender_info->info};
    }
    if (remb) {
        const double estimate = *remb->remb_estimate;
        remb->remb_estimate.reset();
        return event::EgressBitrateEstimate{event::EgressBitrateEstimate::Remb{estimate, remb->mid}};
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
