#include "media/streams/stream_rx.hpp"

#include "media/pacer/queue.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/int128.hpp"
#include "base/log/log.hpp"
#include "media/common/log.hpp"
#include "media/common/fault.hpp"
#include "media/common/bytes.hpp"
#include "media/rtcp/ntp.hpp"

namespace pelago::streams {

namespace {

constexpr const char* kRegisterLog = "pelago::streams::register";
constexpr Fault fault{kReceiveTarget};

constexpr std::uint64_t kHalf32 = std::uint64_t{1} << 31;

// A 32-bit RTP time extended against the previous extended one, with
// half-range 2^31. The cycle never goes below 0.
std::uint64_t extend_rtp_time(std::uint64_t previous, std::uint32_t r) {
    const std::uint64_t low = previous & 0xffff'ffffu;
    std::uint64_t high = previous >> 32;
    if (r > low + kHalf32) {
        if (high > 0) --high;
    } else if (low > std::uint64_t{r} + kHalf32) {
        ++high;
    }
    return (high << 32) | r;
}

void drop_cache_of(ReceiveStreams& rx, Ssrc ssrc) {
    std::erase_if(rx.cache, [&](const auto& e) { return e.first == ssrc || e.second.main == ssrc; });
}


}  // namespace

// One probe mid for the whole session: the pacer's queue, the send streams
// and the receive side must name the same stream.
Mid probe_stream_mid() { return pacer::probe_mid(); }

std::string midrid_text(const MidRid& m) {
    return fmt::format("MidRid({}, {})", m.mid.debug(), m.rid ? m.rid->debug() : std::string("None"));
}

StreamRx* ReceiveStreams::get(Ssrc ssrc) {
    auto it = streams.find(ssrc);
    return it == streams.end() ? nullptr : &it->second;
}

StreamRx* new_stream_rx(ReceiveStreams& rx, Instant now, Ssrc ssrc, std::optional<Ssrc> rtx, const MidRid& midrid,
                        bool suppress_nack) {
    rx.wants_nack.reset();
    if (auto* existing = rx.get(ssrc)) {
        if (rtx) set_stream_rx_rtx(*existing, *rtx);
        return existing;
    }
    if (rx.streams.size() >= kMaxStreamsRx) {
        HLOG_LIMITED(rx.cap_log, now, ::halvern::log::Level::Debug, kReceiveTarget,
                     fmt::format("No StreamRx for SSRC {}: the session holds {} receive streams", ssrc,
                                 kMaxStreamsRx),
                     {"ssrc", static_cast<std::int64_t>(ssrc)}, {"session", rx.settings.log_session});
        return nullptr;
    }
    PELAGO_DEBUG(kReceiveTarget, rx.settings.log_session, fmt::format("Create StreamRx for SSRC: {}", ssrc));
    StreamRx s;
    s.ssrc = ssrc;
    s.midrid = midrid;
    s.suppress_nack = suppress_nack;
    s.pause_timeout = rx.settings.pause_timeout;
    s.log_session = rx.settings.log_session;
    auto& stream = rx.streams.emplace(ssrc, std::move(s)).first->second;
    if (rtx) set_stream_rx_rtx(stream, *rtx);
    return &stream;
}

void set_stream_rx_rtx(StreamRx& stream, Ssrc rtx) {
    if (stream.rtx == rtx) return;
    if (stream.rtx) {
        PELAGO_DEBUG(kReceiveTarget, stream.log_session,
                     fmt::format("Change RTX SSRC {} -> {} for main SSRC: {} {}", *stream.rtx, rtx, stream.ssrc,
                                 midrid_text(stream.midrid)));
    } else {
        PELAGO_DEBUG(kReceiveTarget, stream.log_session, fmt::format("SSRC {} associated with RTX: {}", stream.ssrc, rtx));
    }
    stream.rtx = rtx;
    stream.rtx_register.reset();
}

std::optional<StreamLookup> find_stream_rx(ReceiveStreams& rx, Instant now, Ssrc ssrc) {
    if (auto it = rx.cache.find(ssrc); it != rx.cache.end()) {
        it->second.last_used = now;
        return StreamLookup{it->second.midrid, it->second.main};
    }
    for (const auto& [main, s] : rx.streams) {
        if (s.ssrc == ssrc || s.rtx == ssrc) {
            rx.cache[ssrc] = ReceiveStreams::CacheEntry{now, s.midrid, s.ssrc};
            return StreamLookup{s.midrid, s.ssrc};
        }
    }
    return std::nullopt;
}

StreamRx* stream_rx_for_packet(ReceiveStreams& rx, Instant now, const MidRid& midrid, Ssrc ssrc,
                               std::optional<Ssrc> rtx, RxMedia& media, bool suppress_nack) {
    StreamRx* found = nullptr;
    for (auto& [key, s] : rx.streams) {
        if (s.midrid.mid != midrid.mid) continue;
        if (midrid.rid ? s.midrid.rid == midrid.rid : true) {
            found = &s;
            break;
        }
    }
    if (found && found->ssrc != ssrc && found->previous_main != ssrc) {
        const Ssrc old = found->ssrc;
        PELAGO_DEBUG(kReceiveTarget, found->log_session,
                     fmt::format("Change main SSRC: {} -> {} {}", old, ssrc, midrid_text(found->midrid)));
        StreamRx moved = std::move(*found);
        rx.streams.erase(old);
        moved.previous_main = old;
        moved.ssrc = ssrc;
        moved.main_register.reset();
        moved.recent.clear();
        moved.previous_rtp_time.reset();
        moved.sender_info.reset();
        moved.sender_info_pt_clock.reset();
        moved.preset_high.reset();
        moved.last_rr = already_happened();
        rx.streams.insert_or_assign(ssrc, std::move(moved));
        found = rx.get(ssrc);
        drop_cache_of(rx, old);
        media.drop_depack_buffers(found->midrid.rid);
    }
    if (found && rtx && found->rtx != rtx) {
        rx.wants_nack.reset();
        if (found->rtx) drop_cache_of(rx, *found->rtx);
        set_stream_rx_rtx(*found, *rtx);
    }
    return new_stream_rx(rx, now, ssrc, rtx, midrid, suppress_nack);
}

namespace {

// The register a packet of this kind would be recorded on, as it is or as
// it would be made.
SeqNo extend_on(const std::optional<ReceiverRegister>& reg, std::optional<SeqNo> highest, std::uint16_t seq) {
    if (reg) return reg->nack.active() ? extend_u16(reg->nack.max(), seq) : SeqNo{seq};
    return highest ? extend_u16(*highest, seq) : SeqNo{seq};
}

std::optional<SeqNo> highest_of(const ReceiveStreams& rx, Ssrc ssrc) {
    auto it = rx.highest.find(ssrc);
    return it == rx.highest.end() ? std::nullopt : std::optional<SeqNo>(it->second);
}

}  // namespace

SeqNo extended_seq_for_packet(const ReceiveStreams& rx, const StreamRx& stream, Ssrc ssrc, std::uint16_t seq,
                              bool is_rtx) {
    if (!is_rtx && stream.preset_high) return (*stream.preset_high << 16) + seq;
    return extend_on(is_rtx ? stream.rtx_register : stream.main_register, highest_of(rx, ssrc), seq);
}

SeqNo register_for_packet(ReceiveStreams& rx, StreamRx& stream, Ssrc ssrc, std::uint16_t seq, bool is_rtx) {
    auto& reg = is_rtx ? stream.rtx_register : stream.main_register;
    if (!reg) {
        reg.emplace();
        if (auto h = highest_of(rx, ssrc)) reg->nack = NackRegister::starting_at(*h);
    }
    if (!is_rtx && stream.preset_high) {
        const std::uint64_t high = *stream.preset_high;
        stream.preset_high.reset();
        return (high << 16) + seq;
    }
    return extend_on(reg, std::nullopt, seq);
}

void record_max_seq(ReceiveStreams& rx, Ssrc ssrc, SeqNo seq) {
    if (auto it = rx.highest.find(ssrc); it != rx.highest.end()) {
        it->second = std::max(it->second, seq);
        return;
    }
    if (rx.highest.size() >= kMaxHighestEntries) {
        std::erase_if(rx.highest, [&](const auto& e) {
            for (const auto& [main, s] : rx.streams) {
                if (s.ssrc == e.first || s.rtx == e.first) return false;
            }
            return true;
        });
        // Every entry belongs to a live stream (at most two a stream): there
        // is room.
    }
    rx.highest.emplace(ssrc, seq);
}

Received register_received(StreamRx& stream, Instant now, std::uint32_t rtp_time, std::uint32_t clock_rate,
                           bool is_rtx, SeqNo seq) {
    stream.last_used = now;
    const bool was_paused = stream.paused;
    if (stream.paused) {
        stream.paused = false;
        stream.pause_changed = true;
    }
    stream.pause_deadline = add(now, stream.pause_timeout);

    auto& reg = is_rtx ? stream.rtx_register : stream.main_register;
    if (!reg) fault("register_received without the register of the packet's kind");
    if (!reg->first) reg->first = seq;

    const bool is_new = reg->nack.update(seq);
    if (is_new) ++reg->received;

    if (!reg->previous) {
        reg->previous = PreviousArrival{now, rtp_time, clock_rate};
    } else if (reg->previous->rtp_time != rtp_time) {
        const double arrival_us =
            std::chrono::duration<double, std::micro>(now - reg->previous->at).count();
        const auto rtp_delta = static_cast<std::int32_t>(rtp_time - reg->previous->rtp_time);
        const double rtp_us = clock_rate == 0 ? 0.0 : static_cast<double>(rtp_delta) * 1e6 / clock_rate;
        const double d = std::abs(arrival_us - rtp_us);
        PELAGO_TRACE(kRegisterLog, stream.log_session, fmt::format("Timepoint delta: {}", d));
        reg->jitter += static_cast<float>((d - reg->jitter) / 16.0);
        reg->previous = PreviousArrival{now, rtp_time, clock_rate};
    }

    std::uint64_t t = rtp_time;
    if (stream.previous_rtp_time) {
        const std::uint64_t p = stream.previous_rtp_time->ticks();
        t = extend_rtp_time(p, rtp_time);
        if (was_paused && t < p) {
            const auto shifted = static_cast<std::uint32_t>(rtp_time + static_cast<std::uint32_t>(kHalf32));
            const std::uint64_t alt = extend_rtp_time(p, shifted);
            t = alt > p ? alt : std::uint64_t{rtp_time};
        }
    }

    if (!is_rtx) {
        stream.previous_rtp_time = MediaTime(t, clock_rate);
        if (is_new) {
            stream.recent.emplace_back(seq, t);
            while (stream.recent.size() > kRecentPackets) stream.recent.pop_front();
        }
    }
    return Received{t, clock_rate, is_new};
}

std::span<const std::uint8_t> stream_rx_repair_rtx(const StreamRx& stream, RtpHeader& header,
                                                   std::span<const std::uint8_t> payload, Pt original_pt) {
    std::uint16_t original = 0;
    std::span<const std::uint8_t> rest = payload;
    if (payload.size() >= 2) {
        original = be::load_u16(payload.data());
        rest = payload.subspan(2);
    }
    PELAGO_TRACE(kReceiveTarget, stream.log_session, fmt::format("Repaired seq no {} -> {}", header.sequence_number, original));
    header.sequence_number = original;
    header.ssrc = stream.ssrc;
    header.payload_type = original_pt;
    if (header.ext_vals.rid_repair) {
        header.ext_vals.rid = header.ext_vals.rid_repair;
        header.ext_vals.rid_repair.reset();
    }
    return rest;
}

RtpPacket stream_rx_packet_record(StreamRx& stream, const RtpHeader& header, Payload payload, Instant arrival,
                                  SeqNo seq, std::uint64_t rtp_time, std::uint32_t clock_rate, bool nackable) {
    PELAGO_TRACE(kReceiveTarget, stream.log_session,
                 fmt::format("Handle RTP: pt {} seq {} ts {} ssrc {} marker {}", header.payload_type,
                             header.sequence_number, header.timestamp, header.ssrc, header.marker));
    RtpPacket p;
    p.seq_no = seq;
    p.time = MediaTime(rtp_time, clock_rate);
    p.header = header;
    p.payload = std::move(payload);
    p.nackable = nackable;
    p.timestamp = arrival;
    const bool same = stream.sender_info_pt_clock && stream.sender_info_pt_clock->first == header.payload_type;
    if (!same) {
        stream.sender_info_pt_clock = std::make_pair(header.payload_type, clock_rate);
        if (stream.sender_info) {
            auto& t = stream.sender_info->info.rtp_time;
            t = MediaTime(t.ticks(), clock_rate);
        }
    }
    if (stream.sender_info) p.sender_info = stream.sender_info->info;
    ++stream.stats.packets;
    stream.stats.bytes += p.payload_len();
    return p;
}

}  // namespace pelago::streams
