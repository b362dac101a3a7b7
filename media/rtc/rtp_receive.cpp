// The RTP receive path: one received datagram from the wire to the media's
// depacketizing buffers (or, in RTP mode, to the pending-packet slot).
//
// A packet changes nothing before SRTP has accepted it. The route, the
// stream the packet would bind to, its extended number (with the stream's
// pre-set rollover counter, never consumed here) and the duplicate check are
// worked out by looking only; after the tag checks out the stream is made or
// re-keyed, the registers made and recorded, the sequence memory raised and
// the transport-wide arrival kept. A forged packet on a new SSRC, a known
// mid, SSRC 0 or an RTX SSRC therefore leaves every stream, register, route
// and transport-wide entry as it was.

#include <algorithm>

#include <fmt/format.h>

#include "media/common/log.hpp"
#include "media/packet/depacketizer.hpp"
#include "media/rtc/media_session.hpp"
#include "media/rtc/send/session_log.hpp"
#include "media/rtcp/twcc/recv_register.hpp"

namespace pelago {

namespace {

constexpr const char* kStreamsLog = "pelago::streams";

std::string header_text(const RtpHeader& h) {
    return fmt::format("RtpHeader {{ payload_type: {}, sequence_number: {}, timestamp: {}, ssrc: {}, marker: {} }}",
                       h.payload_type, h.sequence_number, h.timestamp, h.ssrc, h.marker);
}

std::string rid_text(const std::optional<Rid>& rid) { return rid ? std::string(rid->text()) : std::string("None"); }

// The entry of the payload type, as main, resend or redundancy.
const PayloadParams* entry_for(const CodecConfig& config, Pt pt) {
    for (const auto& p : config) {
        if (p.pt == pt || p.resend == pt || p.red == pt) return &p;
    }
    return nullptr;
}

// What a packet would make of the receive streams once it is authentic.
struct Binding {
    MidRid midrid;
    Ssrc ssrc = 0;
    std::optional<Ssrc> rtx;
    bool suppress_nack = false;
};

struct Route {
    Mid mid;
    Ssrc main = 0;
    std::optional<Binding> bind;
    bool probe = false;
};

// The stream of `ssrc` without touching the route cache.
const StreamRx* lookup(const streams::ReceiveStreams& rx, Ssrc ssrc) {
    if (auto it = rx.cache.find(ssrc); it != rx.cache.end()) {
        auto s = rx.streams.find(it->second.main);
        if (s != rx.streams.end()) return &s->second;
    }
    for (const auto& [main, s] : rx.streams) {
        if (s.ssrc == ssrc || s.rtx == ssrc) return &s;
    }
    return nullptr;
}

const StreamRx* first_of(const streams::ReceiveStreams& rx, const Mid& mid, const std::optional<Rid>& rid,
                         bool any_rid) {
    for (const auto& [main, s] : rx.streams) {
        if (s.midrid.mid != mid) continue;
        if (any_rid || s.midrid.rid == rid) return &s;
    }
    return nullptr;
}

// Step 3's announcement of a new stream by its header extensions.
std::optional<Route> announced_route(const Session& s, const RtpHeader& h) {
    const auto& ext = h.ext_vals;
    if (!ext.mid) return std::nullopt;
    const auto media = std::find_if(s.medias.begin(), s.medias.end(), [&](const Media& m) { return m.mid == *ext.mid; });
    if (media == s.medias.end()) return std::nullopt;
    const PayloadParams* entry = entry_for(s.codec_config, h.payload_type);
    if (!entry) return std::nullopt;
    const bool repair = entry->pt != h.payload_type && entry->red != h.payload_type;
    const bool has_rtx = repair || entry->resend.has_value();
    const std::optional<Rid> rid = ext.rid ? ext.rid : ext.rid_repair;
    const bool specific = media->recv_rids && !media->recv_rids->empty();
    Route r;
    r.mid = media->mid;
    if (rid) {
        if (specific && std::find(media->recv_rids->begin(), media->recv_rids->end(), *rid) == media->recv_rids->end()) {
            PELAGO_TRACE(kStreamsLog, s.send_settings.log_session,
                         fmt::format("Mid does not expect rid: {} {}", media->mid.text(), rid->text()));
            return std::nullopt;
        }
        const StreamRx* found = first_of(s.rx, media->mid, rid, false);
        if (ext.rid) {
            r.bind = Binding{{media->mid, rid}, h.ssrc, found ? found->rtx : std::nullopt, !has_rtx};
            r.main = h.ssrc;
            if (repair) {
                // A resend naming its layer by rid: it repairs that layer's
                // stream, which must exist.
                if (!found) return std::nullopt;
                r.bind = Binding{{media->mid, rid}, found->ssrc, h.ssrc, !has_rtx};
                r.main = found->ssrc;
            }
        } else {
            if (!found) return std::nullopt;
            r.bind = Binding{{media->mid, rid}, found->ssrc, h.ssrc, !has_rtx};
            r.main = found->ssrc;
        }
        return r;
    }
    if (specific) {
        std::string list;
        for (const auto& x : *media->recv_rids) list += (list.empty() ? "" : ", ") + std::string(x.text());
        PELAGO_TRACE(kStreamsLog, s.send_settings.log_session,
                     fmt::format("Media expects rid and RTP packet has only mid: [{}]", list));
        return std::nullopt;
    }
    const StreamRx* found = first_of(s.rx, media->mid, std::nullopt, true);
    if (!repair) {
        r.bind = Binding{{media->mid, std::nullopt}, h.ssrc, found ? found->rtx : std::nullopt, !has_rtx};
        r.main = h.ssrc;
        // A stream that switched away from this SSRC keeps its new one; the
        // packet then gets a stream of its own.
        return r;
    }
    if (!found) return std::nullopt;
    r.bind = Binding{{media->mid, std::nullopt}, found->ssrc, h.ssrc, !has_rtx};
    r.main = found->ssrc;
    return r;
}

// Whether `index` on `reg` is a number already had or one too old.
bool duplicate(const std::optional<streams::ReceiverRegister>& reg, SeqNo index) {
    if (!reg || !reg->nack.active()) return false;
    if (index < reg->nack.start()) return true;
    if (index > reg->nack.max()) return false;
    const auto* slot = reg->nack.slot(index);
    return slot && slot->received > 0;
}

}  // namespace

Instant abs_send_instant(const BeginningOfTime& base, Instant stored, Instant now) {
    using std::chrono::microseconds;
    constexpr auto kCycle = std::chrono::seconds(64);
    // The header reader keeps the cycle position after the far-past instant.
    const Duration rel = stored > already_happened() ? stored - already_happened() : Duration{};
    const auto wall = std::chrono::duration_cast<microseconds>(to_system_time(base, now).time_since_epoch());
    const microseconds cycle(wall.count() % std::chrono::duration_cast<microseconds>(kCycle).count());
    const auto cycle_start_wall = wall > cycle ? wall - cycle : microseconds{};
    const auto base_wall = std::chrono::duration_cast<microseconds>(base.wall.time_since_epoch());
    Instant cycle_start = base.instant + (cycle_start_wall > base_wall ? cycle_start_wall - base_wall : microseconds{});
    // Never in the future: the latest instant at that cycle position.
    if (cycle_start + rel > now && cycle_start - base.instant >= kCycle) cycle_start -= kCycle;
    return cycle_start + rel;
}

namespace {

PayloadParams probe_params_for(Pt pt) {
    PayloadParams p;
    p.pt = pt;
    p.spec.codec = Codec::Null;
    p.spec.clock_rate = 90000;
    p.fb_transport_cc = true;
    return p;
}


// A redundant block rebuilt into the packet it was first sent as.
struct Rebuilt {
    RtpHeader header;
    std::span<const std::uint8_t> data;
    SeqNo seq = 0;
    std::uint64_t rtp_time = 0;
};

// Places the redundant blocks of a RED packet numbered `cur` (extended RTP
// time `t0`) among the stream's recent packets. RED blocks carry no sequence
// number: a block is taken only where it falls between two known packets at
// most 9 numbers apart and its number is plain from the gap (one missing
// number) or from evenly spaced RTP times; each one taken is marked received.
std::vector<Rebuilt> recover_red(StreamRx& stream, const RtpHeader& carrying, const RedPayload& red, Pt main_pt,
                                 SeqNo cur, std::uint64_t t0) {
    std::vector<Rebuilt> out;
    if (!stream.main_register) return out;
    auto& reg = stream.main_register->nack;
    auto& history = stream.recent;
    for (const auto& block : red.redundant) {
        if (block.payload_type != main_pt || block.timestamp_offset == 0 || t0 < block.timestamp_offset) continue;
        const std::uint64_t t = t0 - block.timestamp_offset;
        const std::pair<SeqNo, std::uint64_t>* prev = nullptr;
        const std::pair<SeqNo, std::uint64_t>* next = nullptr;
        bool known = false;
        for (const auto& e : history) {
            if (e.second == t) known = true;
            if (e.second < t && (!prev || e.first >= prev->first)) prev = &e;
            if (e.second > t && (!next || e.first < next->first)) next = &e;
        }
        if (known || !prev || !next) continue;
        const auto [prev_seq, prev_ts] = *prev;
        const auto [next_seq, next_ts] = *next;
        if (prev_seq > cur || prev_seq + 1 >= next_seq || cur - prev_seq > 9) continue;
        std::optional<SeqNo> s;
        if (reg.active()) {
            s = reg.missing_iter(prev_seq + 1, next_seq).next();
            if (!s) continue;
        } else {
            s = prev_seq + 1;
        }
        if (reg.missing_iter(*s + 1, next_seq).next()) {
            // More than one number is missing in the gap: the block's number
            // follows from evenly spaced RTP times, or it is not placed.
            const std::uint64_t span = next_ts - prev_ts, count = next_seq - prev_seq;
            if (span % count != 0 || span == 0) continue;
            const std::uint64_t step = span / count;
            if ((t - prev_ts) % step != 0) continue;
            s = prev_seq + (t - prev_ts) / step;
            if (!reg.missing(*s)) continue;
        }
        if (*s > cur || cur - *s > 8) continue;
        (void)reg.update(*s);
        history.emplace_back(*s, t);
        while (history.size() > streams::kRecentPackets) history.pop_front();
        Rebuilt r;
        r.header = carrying;
        r.header.sequence_number = static_cast<std::uint16_t>(*s);
        r.header.marker = false;
        r.header.ext_vals = ExtensionValues{};
        r.data = block.data;
        r.seq = *s;
        r.rtp_time = t;
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

void handle_rtp(Session& s, Instant now, const RtpHeader& parsed, std::span<const std::uint8_t> datagram,
                const BeginningOfTime& time_base) {
    RtpHeader header = parsed;
    if (header.ext_vals.abs_send_time) {
        header.ext_vals.abs_send_time = abs_send_instant(time_base, *header.ext_vals.abs_send_time, now);
    }
    const std::string& log_session = s.send_settings.log_session;
    PELAGO_TRACE(rtc::kSessionTarget, log_session, fmt::format("Handle RTP: {}", header_text(header)));
    s.now = std::max(s.now, now);

    // Route, by looking only.
    std::optional<Route> route;
    if (header.ssrc == 0) {
        route = Route{probe_mid(), 0, std::nullopt, true};
        if (!s.rx.get(0)) route->bind = Binding{{probe_mid(), std::nullopt}, 0, std::nullopt, true};
    } else if (const StreamRx* known = lookup(s.rx, header.ssrc)) {
        route = Route{known->midrid.mid, known->ssrc, std::nullopt, false};
    } else {
        route = announced_route(s, header);
    }
    if (!route || (route->bind && route->bind->ssrc != 0 && !s.rx.get(route->bind->ssrc) &&
                   s.rx.streams.size() >= streams::kMaxStreamsRx)) {
        PELAGO_DEBUG(rtc::kSessionTarget, log_session, fmt::format("No mid/SSRC for header: {}", header_text(header)));
        return;
    }
    if (!s.srtp_rx) {
        PELAGO_TRACE(rtc::kSessionTarget, log_session, "Rejecting SRTP while missing SrtpContext");
        return;
    }

    // Payload parameters.
    std::optional<PayloadParams> probe_params;
    const PayloadParams* entry = nullptr;
    if (route->probe) {
        if (s.probe_params && s.probe_params->pt == header.payload_type) {
            entry = &*s.probe_params;
        } else {
            probe_params = probe_params_for(header.payload_type);
            entry = &*probe_params;
        }
    } else {
        entry = entry_for(s.codec_config, header.payload_type);
    }
    if (!entry) {
        PELAGO_TRACE(rtc::kSessionTarget, log_session,
                     fmt::format("No payload params could be found (main or RTX) for {}", header.payload_type));
        return;
    }
    const Pt main_pt = entry->pt;
    const std::uint32_t clock_rate = entry->spec.codec == Codec::G722 ? 8000 : entry->spec.clock_rate;
    const bool is_red = entry->red == header.payload_type;
    const bool is_repair = !is_red && main_pt != header.payload_type;

    // The number the packet gets, against the register it would land on.
    const StreamRx* stream_now = s.rx.get(route->main);
    const bool same_register =
        stream_now && (is_repair ? stream_now->rtx == header.ssrc : stream_now->ssrc == header.ssrc);
    static const StreamRx kBlank{};
    const StreamRx& basis = same_register ? *stream_now : kBlank;
    const SeqNo index = streams::extended_seq_for_packet(s.rx, basis, header.ssrc, header.sequence_number, is_repair);
    if (same_register && duplicate(is_repair ? basis.rtx_register : basis.main_register, index)) {
        PELAGO_TRACE(rtc::kSessionTarget, log_session,
                     fmt::format("Ignoring dupe packet mid: {} seq_no: {} is_repair: {}", route->mid.text(), index,
                                 is_repair));
        return;
    }

    // Authenticate and decrypt into the session's scratch buffer.
    s.rx_scratch.assign(datagram.begin(), datagram.end());
    srtp::RtpIds ids{header.ext_vals.mid, header.ext_vals.rid, header.ext_vals.rid_repair, is_repair};
    const auto plain_len = s.srtp_rx->unprotect_rtp_in_place(now, s.rx_scratch, header.header_len, index, ids);
    if (!plain_len) {
        PELAGO_TRACE(rtc::kSessionTarget, log_session,
                     fmt::format("Failed to unprotect SRTP for SSRC: {} pt: {}  mid: {} rid: {} seq_no: {} is_repair: {}",
                                 header.ssrc, main_pt, route->mid.text(),
                                 rid_text(stream_now ? stream_now->midrid.rid : std::nullopt), index, is_repair));
        return;
    }
    std::size_t len = *plain_len;
    if (header.has_padding && len > 0) {
        const std::size_t n = s.rx_scratch[header.header_len + len - 1];
        if (n > len) {
            PELAGO_TRACE(rtc::kSessionTarget, log_session, "unpadding of unprotected payload failed");
            return;
        }
        len -= n;
    }
    std::span<const std::uint8_t> payload(s.rx_scratch.data() + header.header_len, len);

    // Authentic: bind and record.
    if (probe_params) s.probe_params = *probe_params;
    if (route->bind) {
        const Binding& b = *route->bind;
        StreamRx* made = nullptr;
        if (route->probe) {
            made = streams::new_stream_rx(s.rx, now, 0, std::nullopt, b.midrid, true);
        } else {
            const auto media =
                std::find_if(s.medias.begin(), s.medias.end(), [&](const Media& m) { return m.mid == b.midrid.mid; });
            if (media == s.medias.end()) return;
            RxMediaView view(*media, s.work[media->mid].depack);
            made = streams::stream_rx_for_packet(s.rx, now, b.midrid, b.ssrc, b.rtx, view, b.suppress_nack);
        }
        if (!made) {
            PELAGO_DEBUG(rtc::kSessionTarget, log_session, fmt::format("No mid/SSRC for header: {}", header_text(header)));
            return;
        }
    }
    if (header.ssrc != 0 && !streams::find_stream_rx(s.rx, now, header.ssrc)) {
        PELAGO_DEBUG(rtc::kSessionTarget, log_session, fmt::format("No mid/SSRC for header: {}", header_text(header)));
        return;
    }
    StreamRx* stream = s.rx.get(route->main);
    if (!stream) return;
    SeqNo seq = streams::register_for_packet(s.rx, *stream, header.ssrc, header.sequence_number, is_repair);

    if (s.raw_packets) push_raw_packet(s, rtc::RtpRx{header, std::vector<std::uint8_t>(payload.begin(), payload.end())});
    if (header.ext_vals.transport_cc) rtcp::record_twcc_arrival(s.twcc_rx, *header.ext_vals.transport_cc, now);
    streams::record_max_seq(s.rx, header.ssrc, seq);
    auto receipt = streams::register_received(*stream, now, header.timestamp, clock_rate, is_repair, seq);

    if (is_repair) {
        // Padding-only resends end here; a single byte holds no complete
        // original number, so it repairs nothing either.
        if (payload.size() < 2) return;
        payload = streams::stream_rx_repair_rtx(*stream, header, payload, main_pt);
        seq = streams::register_for_packet(s.rx, *stream, stream->ssrc, header.sequence_number, false);
        streams::record_max_seq(s.rx, stream->ssrc, seq);
        receipt = streams::register_received(*stream, now, header.timestamp, clock_rate, false, seq);
    }
    std::vector<Rebuilt> rebuilt;
    std::size_t received_len = payload.size();
    if (is_red && !s.rtp_mode) {
        const auto red = red_depacketize(payload, main_pt, header);
        if (!red) return;
        rebuilt = recover_red(*stream, header, *red, main_pt, seq, receipt.rtp_time);
        payload = red->primary;
    }
    if (route->main == 0) return;

    s.bytes_rx += received_len;
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end());
    auto packet = streams::stream_rx_packet_record(*stream, header, std::move(shared), now, seq, receipt.rtp_time,
                                                   receipt.clock_rate, true);
    // A RED packet counts with its whole payload, as the session's count.
    stream->stats.bytes += received_len - payload.size();
    if (s.rtp_mode) {
        if (receipt.is_new) s.pending_rtp = std::move(packet);
        return;
    }
    const auto media =
        std::find_if(s.medias.begin(), s.medias.end(), [&](const Media& m) { return m.mid == stream->midrid.mid; });
    if (media == s.medias.end()) return;
    RxMediaView view(*media, s.work[media->mid].depack);
    streams::new_depacketizer(view, main_pt, stream->midrid.rid, packet, s.depack_settings, s.codec_config,
                              s.intake_limits, now);
    for (const auto& r : rebuilt) {
        // Recovered packets are delivered but not counted as received.
        const auto counted = stream->stats;
        auto data = std::make_shared<const std::vector<std::uint8_t>>(r.data.begin(), r.data.end());
        auto again = streams::stream_rx_packet_record(*stream, r.header, std::move(data), now, r.seq, r.rtp_time,
                                                      receipt.clock_rate, true);
        stream->stats.packets = counted.packets;
        stream->stats.bytes = counted.bytes;
        streams::new_depacketizer(view, main_pt, stream->midrid.rid, again, s.depack_settings, s.codec_config,
                                  s.intake_limits, now);
    }
}

}  // namespace pelago
