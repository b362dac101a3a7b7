/*
 * Turns the session's send state into protected datagrams, at most one a call, and keeps the pacer
 * informed of what waits. The timer step gathers one queue state per stream, gives them to the
 * pacer and books its padding request on a stream; a later poll takes a queue from the pacer, maps
 * its id back to a stream and builds that stream's next packet in place. Once sent, the packet's
 * size without header and tag goes to the pacer, the transport-wide register and, unless it is
 * padding, the estimator. The remaining functions set the pacer's rates and work out the next
 * deadlines.
 */
#include "media/rtc/send/send_path.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/common/log.hpp"
#include "media/packet/codec.hpp"
#include "media/rtc/send/rtcp_io.hpp"
#include "media/rtc/send/session_log.hpp"
#include "media/srtp/profile.hpp"

namespace pelago::rtc {
namespace {

// In bits per second; it is also the lower bound of the pacing rate while padding is allowed.
constexpr double kPaddingRate = 50'000;
constexpr double kPacingFactor = 1.1;
constexpr Duration kChannelPending = std::chrono::milliseconds(500);
// The smallest MTU that still holds an RTP header with its extensions and
// a compound RTCP packet with its SRTCP trailer.
constexpr std::size_t kMinMtu = 100;

std::string header_text(const RtpHeader& h) {
    return fmt::format(
        "RtpHeader {{ marker: {}, payload_type: {}, sequence_number: {}, timestamp: {}, ssrc: {}, ext_vals: {} }}",
        h.marker, h.payload_type, h.sequence_number, h.timestamp, h.ssrc, to_string(h.ext_vals));
}

bool kind_matches(sdp::MediaKind kind, Codec codec) {
    return kind == sdp::MediaKind::Audio ? is_audio_codec(codec) : is_video_codec(codec);
}

// Whether `stream`'s padding payload type may carry probes on `media`.
bool usable_for_padding(const streams::StreamTx& stream, const SendMedia& media,
                        const std::optional<std::pair<Mid, Pt>>& bound) {
    // The order of the checks matters: a stream needs a padding payload type in either case, but
    // the pair the probe is bound to passes before the media's state, extensions and payload entry
    // are looked at.
    if (!stream.pt_for_padding) return false;
    const Pt pt = *stream.pt_for_padding;
    if (bound && bound->first == stream.mid && bound->second == pt) return true;
    if (!media.enabled() || !media.may_send() ||
        !has_extension(media.extensions(), ExtensionKind::TransportSequenceNumber)) {
        return false;
    }
    // The entry has to carry this number as its own payload type, not just be what the lookup
    // returned for it, and its codec must be of the media's kind.
    const PayloadParams* entry = streams::find_payload(media.payload_params(), pt);
    return entry && entry->pt == pt && entry->fb_transport_cc && kind_matches(media.kind(), entry->spec.codec);
}

// The probe's id resolves only while the probe is active; otherwise it is compared with the map's
// streams like any other id. Mid and rid must both match, and null means the poll sends nothing.
// The pointer refers into the session and copies nothing.
streams::StreamTx* find_stream(SendSession& s, const pacer::QueueId& id) {
    if (id == pacer::probe_queue_id() && s.probe.active) return &s.probe.stream;
    for (auto& [ssrc, stream] : s.streams_tx) {
        if (stream.mid == id.mid && stream.rid == id.rid) return &stream;
    }
    return nullptr;
}

// A queue that overflows drops more of what we send than the RTX share
// lets us resend, so the resends of its losses would end at the share cap
// anyway, having filled the queue meanwhile, each a queue's length late and
// as likely lost as the packet it repeats. After a capacity drop the share,
// measured over the last second, still holds the rate from before and
// reaches the cap only a second or more after the drop, while the keyframe
// that alone mends the viewer's picture waits for it. Random loss of a few
// per cent never comes near the share.
bool resends_outrun_by_overflow(const SendSession& s, const streams::StreamTx& stream) {
    // False without an estimator or a cap. With a cap of 0.15, a share of 0.15 is still tolerated
    // and 0.16 is not, and then only while the verdict is Overuse.
    return s.bwe && stream.rtx_ratio_cap && s.bwe->verdict() == bwe::BandwidthUsage::Overuse &&
           s.bwe->overflow_loss_share() > *stream.rtx_ratio_cap;
}

// The packet's body after the header: the resent number and payload, the
// padding, or the payload. False when it does not fit.
bool write_body(const streams::TxPacket& tx, std::span<std::uint8_t> buf, std::size_t header_len, std::size_t& len) {
    std::size_t at = header_len;
    if (tx.kind == streams::TxPacket::Kind::Blank) {
        // Padding is rounded up to a multiple of 16 and capped at 240: 1 gives 16, 100 gives 112,
        // 250 would give 256 and becomes 240. The caller sizes the datagram with the same formula,
        // so the two must change together.
        const std::size_t n = std::min<std::size_t>((tx.padding + 15) / 16 * 16, 240);
        if (at + n > buf.size()) return false;
        len = at + pad_packet(buf, at, tx.padding);
        return true;
    }
    const std::size_t payload_len = tx.payload ? tx.payload->size() : 0;
    if (at + tx.body_len() > buf.size()) return false;
    // A resend starts its body with the original sequence number, high byte first: 0x1234 is
    // written as 0x12, 0x34. The payload follows these two bytes.
    if (tx.resent_seq) {
        buf[at++] = static_cast<std::uint8_t>(*tx.resent_seq >> 8);
        buf[at++] = static_cast<std::uint8_t>(*tx.resent_seq);
    }
    // An empty or absent payload skips the copy, which also keeps a missing payload from being
    // dereferenced.
    if (payload_len > 0) std::memcpy(buf.data() + at, tx.payload->data(), payload_len);
    len = at + payload_len;
    return true;
}

}  // namespace

// Both limits are inclusive: 100 and 2000 are accepted, 99 and 2001 are refused with a text for
// the caller.
std::expected<void, std::string> check_send_settings(const SendSettings& settings) {
    if (settings.mtu < kMinMtu) return std::unexpected(fmt::format("MTU {} is too small", settings.mtu));
    if (settings.mtu > SendBuffer::kSize) {
        return std::unexpected(
            fmt::format("MTU {} is larger than the send buffer ({} bytes)", settings.mtu, SendBuffer::kSize));
    }
    return {};
}

std::optional<Datagram> poll_packet(SendSession& s, Instant now) {
    if (now == already_happened()) return std::nullopt;
    // Returning here leaves the pacer unpolled, so its choice waits for a later call. It also
    // comes before the media_path_off check, because RTCP still flows when media does not.
    if (auto rtcp = build_rtcp(s)) return rtcp;
    if (s.settings.media_path_off) return std::nullopt;
    if (!s.srtp_tx) return std::nullopt;

    auto polled = s.pacer.poll_queue();
    if (!polled) return std::nullopt;
    streams::StreamTx* stream = find_stream(s, polled->queue);
    if (!stream) return std::nullopt;
    const bool is_probe = stream == &s.probe.stream;
    // A bound probe borrows the mid of the media it is bound to, and with it that media's
    // extension map and payload parameters. The same mid is written into the packet's header
    // extension below.
    const Mid media_mid = is_probe && s.probe.bound ? s.probe.bound->first : stream->mid;
    const SendMedia* media = s.medias.find(media_mid);
    if (!media) {
        PELAGO_TRACE(kSessionTarget, s.settings.log_session,
                     fmt::format("Pacer pointed to mid {} which has no media", media_mid.text()));
        return std::nullopt;
    }

    const ExtensionMap& exts = media->extensions();
    const bool abs_send = has_extension(exts, ExtensionKind::AbsoluteSendTime);
    const bool twcc = has_extension(exts, ExtensionKind::TransportSequenceNumber);
    // SSRC 0 sends only where transport-wide numbers are negotiated; without one the packet would
    // not be entered in the register that feedback is matched against.
    if (stream->ssrc == 0 && !twcc) return std::nullopt;

    // This has to run before the stream is polled, so that the next packet is chosen after the
    // waiting resends are given up.
    if (!is_probe && !stream->resends.empty() && resends_outrun_by_overflow(s, *stream)) {
        streams::give_up_resends(*stream, now);
    }
    auto tx = streams::poll_packet(*stream, now, media->payload_params());
    if (!tx) return std::nullopt;

    auto& ext = tx->header.ext_vals;
    if (abs_send) ext.abs_send_time = now;
    // The number is taken only for a packet that goes out, so the numbers
    // the viewer sees stay consecutive.
    std::optional<std::uint64_t> twcc_seq;
    if (twcc) {
        // The counter has 64 bits and the wire carries the low 16: 65541 goes out as 5. The full
        // value is kept for the register, and the counter moves on only after the size check below
        // has passed.
        twcc_seq = s.twcc_next_seq;
        ext.transport_cc = static_cast<std::uint16_t>(*twcc_seq);
    }
    ext.mid = media_mid;
    // Resends and padding on a real SSRC name their stream in the repair field instead of the rid
    // field. Packets on SSRC 0 keep the plain rid, whatever their kind.
    const bool repair = tx->kind != streams::TxPacket::Kind::Regular && stream->ssrc != 0;
    if (repair) {
        ext.rid.reset();
        ext.rid_repair = stream->rid;
    } else {
        ext.rid = stream->rid;
    }
    tx->header.has_extension = true;
    tx->header.has_padding = false;

    auto& buf = s.send_buffer;
    const std::size_t header_len = write_rtp_header(tx->header, buf.header, exts, s.time_base);
    const std::size_t tag = srtp::srtp_rtp_overhead(s.srtp_tx->profile());
    // Has to equal what write_body will need, since the datagram is resized from it and the copy's
    // result is not looked at.
    const std::size_t body = tx->kind == streams::TxPacket::Kind::Blank
                                 ? std::min<std::size_t>((tx->padding + 15) / 16 * 16, 240)
                                 : tx->body_len();
    // A total of exactly 2000 bytes still passes. The check precedes every change to the spares
    // and to the transport-wide counter, so a dropped packet uses up neither.
    if (header_len + body + tag > SendBuffer::kSize) {
        HLOG_LIMITED(buf.too_large_log, now, halvern::log::Level::Warn, kSessionTarget,
                     fmt::format("RTP packet of {} bytes does not fit the send buffer, dropped",
                                 header_len + tx->body_len() + tag),
                     {"ssrc", std::to_string(tx->header.ssrc)});
        // The stream has already given the packet out, so it must be told that it was not sent.
        streams::on_dropped(*stream, *tx, now);
        return std::nullopt;
    }
    // The packet is built and protected in the datagram it leaves in: one
    // the owner handed back once sent (its old bytes are overwritten; only
    // what it lacks in length is cleared), else a new one with room for any
    // later packet, should this one come back.
    Datagram out;
    if (!buf.spares.empty()) {
        out = std::move(buf.spares.back());
        buf.spares.pop_back();
    } else {
        out.reserve(std::max(header_len + body + tag, s.settings.mtu));
    }
    // The tag's bytes are part of the length from the start because protection works in place;
    // write_body gets a span that ends before them.
    out.resize(header_len + body + tag);
    std::memcpy(out.data(), buf.header.data(), header_len);
    std::size_t len = 0;
    (void)write_body(*tx, std::span(out.data(), header_len + body), header_len, len);
    if (twcc) ++s.twcc_next_seq;
    // From here the header record that on_sent, the trace and the raw mirror see is marked as
    // padded.
    if (tx->kind == streams::TxPacket::Kind::Blank) tx->header.has_padding = true;

    streams::on_sent(*stream, *tx, now);
    PELAGO_TRACE(kSessionTarget, s.settings.log_session, "Poll RTP: " + header_text(tx->header));

    // Counts the resent number and padding but neither header nor tag: a length of 1128 with a
    // 28-byte header gives 1100. The pacer, register, estimator and byte counter all use this one
    // figure.
    const std::uint64_t payload_size = len - header_len;
    s.pacer.register_send(now, payload_size, polled->queue);

    // The mirror must be filled before protection, which overwrites the plain payload in the same
    // buffer.
    if (s.raw_packets) {
        s.raw_packets->push_back(
            RtpTx{tx->header, std::vector<std::uint8_t>(out.begin() + static_cast<std::ptrdiff_t>(header_len),
                                                        out.begin() + static_cast<std::ptrdiff_t>(len))});
    }

    const std::size_t protected_len = s.srtp_tx->protect_rtp_in_place(out, len, header_len, tx->seq_no);
    // The pacer's cluster is stored with the number, so feedback for this packet can be tied to
    // the probe cluster it belonged to.
    if (twcc_seq) {
        rtcp::register_twcc_seq(s.twcc_tx, rtcp::TwccPacketId{*twcc_seq, polled->cluster}, now, payload_size);
    }
    if (!tx->is_padding()) {
        if (s.bwe) s.bwe->alr_detector_update(payload_size, now);
        if (stream->ssrc != 0) s.media_bytes_sent += payload_size;
    }
    // This only warns; the packet still leaves. With an MTU of 1150, sizes from 1151 up to the
    // buffer's 2000 take this path.
    if (protected_len > s.settings.mtu && s.settings.warn_above_mtu) {
        PELAGO_WARN(kSessionTarget, s.settings.log_session,
                    fmt::format("RTP above MTU {}: {}", s.settings.mtu, protected_len));
    }
    out.resize(protected_len);
    return out;
}

void give_back_datagram(SendBuffer& buffer, Datagram&& sent) {
    // On this early return nothing is moved, so the caller's vector keeps its memory until the
    // caller lets go of it.
    if (buffer.spares.size() >= SendBuffer::kSpares || sent.capacity() == 0) return;
    // Its bytes stay: the next packet overwrites them, and only the length
    // it lacks is cleared.
    buffer.spares.push_back(std::move(sent));
}

std::vector<pacer::QueueState> collect_queue_states(SendSession& s, Instant now) {
    std::vector<pacer::QueueState> states;
    collect_queue_states(s, now, states);
    return states;
}

void collect_queue_states(SendSession& s, Instant now, std::vector<pacer::QueueState>& states) {
    states.clear();
    states.reserve(s.streams_tx.size() + 1);
    bool any_padding = false;
    for (auto& [ssrc, stream] : s.streams_tx) {
        auto q = streams::queue_state(stream, now);
        // While a probe is active the stream's own answer about padding is replaced by the
        // stricter check; a stream without a media then carries none. Otherwise the value from
        // queue_state stands.
        if (s.probe.active) {
            const SendMedia* media = s.medias.find(stream.mid);
            q.use_for_padding = media && usable_for_padding(stream, *media, s.probe.bound);
        }
        any_padding = any_padding || q.use_for_padding;
        states.push_back(q);
    }
    // The probe's state comes last because it needs the result over all the streams: it offers
    // itself for padding only if none of them can.
    if (s.probe.active) {
        auto q = streams::queue_state(s.probe.stream, now);
        // The id is replaced by the reserved one, by which find_stream and the timer step
        // recognise the probe.
        q.id = pacer::probe_queue_id();
        q.use_for_padding = !any_padding;
        states.push_back(q);
    }
}

void pacer_timer_step(SendSession& s, Instant now) {
    // The pacer swaps the previous step's states back into the scratch.
    auto& states = s.send_buffer.queue_states;
    collect_queue_states(s, now, states);
    auto request = s.pacer.handle_timeout(now, std::move(states));
    if (auto* leaky = s.pacer.leaky()) {
        // The finished cluster is taken out of the pacer even when there is no estimator to
        // receive it.
        if (auto finished = leaky->take_finished_cluster(); finished && s.bwe) {
            s.bwe->probe_cluster_finished(*finished, now);
        }
    }
    if (!request) return;
    // A request for a probe that is no longer active is dropped, as is one that names no stream in
    // the map.
    if (request->queue == pacer::probe_queue_id()) {
        if (s.probe.active) streams::add_padding(s.probe.stream, request->bytes);
        return;
    }
    for (auto& [ssrc, stream] : s.streams_tx) {
        if (stream.queue_id() == request->queue) {
            streams::add_padding(stream, request->bytes);
            return;
        }
    }
}

void update_pacer_rates(SendSession& s) {
    auto* leaky = s.pacer.leaky();
    if (!leaky || !s.bwe) return;
    const auto estimate = s.bwe->current_estimate();
    if (!estimate) return;
    // One enabled media that may send and has a stream is enough, so both loops stop at the first
    // match.
    bool sending = false;
    for (std::size_t i = 0; i < s.medias.media_count() && !sending; ++i) {
        const SendMedia& m = s.medias.media_at(i);
        if (!m.enabled() || !m.may_send()) continue;
        for (const auto& [ssrc, stream] : s.streams_tx) {
            if (stream.mid == m.mid()) {
                sending = true;
                break;
            }
        }
    }
    const double padding = sending && s.bwe->verdict() != bwe::BandwidthUsage::Overuse ? kPaddingRate : 0;
    // The NaN case needs its own branch, as std::max would hand the NaN back. An estimate of
    // 1,000,000 paces at 1,100,000; one of 40,000 gives 44,000, which is raised to 50,000 while
    // padding is on.
    const double pacing = std::isnan(*estimate) ? padding : std::max(kPacingFactor * *estimate, padding);
    leaky->set_padding_rate(padding);
    leaky->set_pacing_rate(pacing);
}

void clear_feedback_queues(SendSession& s) {
    s.outgoing_rtcp.clear();
    s.incoming_rtcp.clear();
}

std::optional<Instant> stats_due(std::optional<Instant> last, Duration interval) {
    if (!last) return std::nullopt;
    return add(*last, interval);
}

std::optional<StreamTimeout> next_stream_timeout(const SendSession& s, Instant now,
                                                 std::optional<StreamTimeout> receive_side) {
    // With media off, the receive side's deadline is ignored too: queued RTCP is due at once, and
    // without it there is no deadline.
    if (s.settings.media_path_off) {
        if (s.outgoing_rtcp.empty()) return std::nullopt;
        return StreamTimeout{now, TimeoutReason::Feedback};
    }
    std::optional<StreamTimeout> best = receive_side;
    // The comparison is strict, so on a tie the earlier candidate keeps its reason, starting with
    // the receive side's.
    auto consider = [&](Instant at, TimeoutReason why) {
        if (!best || at < best->at) best = StreamTimeout{at, why};
    };
    for (const auto& [ssrc, stream] : s.streams_tx) {
        switch (stream.kind) {
            case streams::StreamKind::Unknown: break;
            case streams::StreamKind::Audio:
                consider(add(stream.last_sr, s.settings.audio_report_interval), TimeoutReason::SenderReport);
                break;
            case streams::StreamKind::Video:
                consider(add(stream.last_sr, s.settings.video_report_interval), TimeoutReason::SenderReport);
                break;
        }
        // A queue of 5 packets with an unsent count of 3 makes the timeout due now; equal numbers
        // add no deadline.
        if (stream.send_queue.size() > stream.send_queue.unsent_count()) consider(now, TimeoutReason::Unstamped);
    }
    if (auto p = s.pacer.poll_timeout()) consider(*p, TimeoutReason::Pacer);
    if (s.bwe) consider(s.bwe->next_timeout(), TimeoutReason::Estimator);
    return best;
}

std::optional<Instant> channel_next_timeout(bool idle, std::optional<Instant> armed, bool entry_pending,
                                            Instant last_step) {
    // Idle overrides both an armed timer and a pending entry. Otherwise the earlier one wins: last
    // step at 2.0 s and a timer armed for 3.0 s give 2.5 s while an entry is pending.
    if (idle) return std::nullopt;
    std::optional<Instant> best = armed;
    if (entry_pending) {
        const Instant pending = add(last_step, kChannelPending);
        if (!best || pending < *best) best = pending;
    }
    return best;
}

}  // namespace pelago::rtc
