#include "media/streams/stream_tx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "base/int128.hpp"
#include "media/common/log.hpp"
#include "media/rtcp/rtcp.hpp"

namespace pelago::streams {
namespace {

constexpr const char* kSessionLog = "pelago::session";
constexpr std::size_t kSpuriousThreshold = 50;
constexpr std::size_t kSpuriousHeadroom = 80;
constexpr std::size_t kBlankMin = 16;
constexpr std::size_t kBlankMax = 240;
constexpr std::uint64_t kRtxPaddingPacket = 800;
constexpr std::uint64_t kProbePaddingPacket = 240;
constexpr Duration kPaddingWait = std::chrono::milliseconds(5);

SeqNo random_seq(halvern::base::RandomSource& random) {
    std::array<std::uint8_t, 2> b{};
    if (!random.fill(b)) return 1;
    return static_cast<SeqNo>((b[0] << 8 | b[1]) % 32767) + 1;
}

// What one source of `poll_packet` came to: a packet, a packet lost for
// this call (nothing is sent, and no later source is tried), or nothing.
enum class Outcome : std::uint8_t { Found, Lost, Empty };

// The header of a resend or spurious padding of `cached`, on the RTX SSRC.
TxPacket repair_of(StreamTx& s, const RtpPacket& cached, Pt rtx_pt, TxPacket::Kind kind) {
    TxPacket out;
    out.kind = kind;
    out.seq_no = s.seq_no_rtx++;
    out.header = cached.header;
    out.header.ssrc = *s.rtx;
    out.header.payload_type = rtx_pt;
    out.header.sequence_number = static_cast<std::uint16_t>(out.seq_no);
    out.payload = cached.payload;
    out.resent_seq = static_cast<std::uint16_t>(cached.seq_no);
    return out;
}

// The share is taken afresh before every resend: both windows keep running
// sums, so it costs no more than the expiry. Taken only every 50 ms, a
// NACK burst on a congested path went out whole between two readings (a
// third of the bytes, and more, in the half second after a capacity drop),
// far past the cap.
void refresh_rtx_ratio(StreamTx& s, Instant now) {
    s.media_window.expire(now);
    s.rtx_window.expire(now);
    const auto rtx = static_cast<float>(s.rtx_window.sum());
    const auto media = static_cast<float>(s.media_window.sum());
    float share = rtx / (rtx + media);
    s.rtx_ratio = std::isfinite(share) ? share : 0.0f;
    s.rtx_ratio_at = now;
}

// Whether a keyframe sent, or one already asked for, mends the loss of
// packet `n`: the viewer starts again from it.
bool mended_by_a_keyframe(const StreamTx& s, SeqNo n) {
    return (s.keyframe_from && n < *s.keyframe_from) || (s.gone_asked_upto && n <= *s.gone_asked_upto);
}

// The stream asks for a keyframe itself, for packets the viewer can no
// longer get: that keyframe mends every loss up to the last packet sent.
void ask_keyframe_for_loss(StreamTx& s, Instant now) {
    s.gone_asked_upto = s.last_media_seq_no;
    if (!s.pending_keyframe) {
        s.pending_keyframe = KeyframeRequestKind::Pli;
        s.keyframe_for_loss = now;
    }
}

// Discarded resends never reach the viewer: like a packet no longer kept,
// they leave its picture broken until a keyframe, which is asked for once
// for the losses after the last such request and after the latest keyframe.
void discard_resends(StreamTx& s, Instant now, std::string_view why) {
    std::optional<SeqNo> newest;
    for (const Resend& r : s.resends) {
        if (mended_by_a_keyframe(s, r.seq_no)) continue;
        newest = std::max(newest.value_or(r.seq_no), r.seq_no);
    }
    s.resends.clear();
    if (!newest) return;
    ask_keyframe_for_loss(s, now);
    PELAGO_DEBUG(kSendTarget, s.log_session,
                 fmt::format("{}: a keyframe is asked for, as only one mends the viewer's picture (ssrc {}, newest "
                             "{}, mended up to {})",
                             why, s.ssrc, *newest, *s.gone_asked_upto));
}

Outcome poll_resend(StreamTx& s, Instant now, std::span<const PayloadParams> params, std::optional<TxPacket>& out) {
    if (s.resends.empty()) return Outcome::Empty;
    if (s.rtx_ratio_cap) {
        refresh_rtx_ratio(s, now);
        if (s.rtx_ratio > *s.rtx_ratio_cap) {
            // After a capacity drop the viewer asked for more of the
            // overflow's packets than the cap lets through, and asked for a
            // keyframe itself only seconds later.
            discard_resends(s, now, "resends over the share cap discarded");
            return Outcome::Empty;
        }
    }
    while (auto r = s.resends.pop_front()) {
        if (!s.rtx_cache.usable() || !s.rtx) {
            s.resends.clear();
            return Outcome::Empty;
        }
        // Resent, a packet from before the latest keyframe only takes the
        // path's room: the viewer starts again from the keyframe. After a
        // capacity drop the viewer asked for hundreds of the overflow's
        // packets, and their resends kept the queue full while the keyframe
        // that mends the picture waited behind them.
        if (s.keyframe_from && r->seq_no < *s.keyframe_from) continue;
        // So is one the keyframe asked for mends while the frames are
        // withheld for it: the queue is to drain before the keyframe goes.
        if (withholding(s, now) && mended_by_a_keyframe(s, r->seq_no)) continue;
        const RtpPacket* cached = s.rtx_cache.get(r->seq_no);
        if (!cached || !cached->nackable) continue;
        const PayloadParams* entry = find_payload(params, cached->header.payload_type);
        if (!entry || !entry->resend) return Outcome::Lost;
        out = repair_of(s, *cached, *entry->resend, TxPacket::Kind::Resend);
        return Outcome::Found;
    }
    return Outcome::Empty;
}

Outcome poll_regular(StreamTx& s, Instant now, std::span<const PayloadParams> params, std::optional<TxPacket>& out) {
    const RtpPacket* head = s.send_queue.head();
    if (!head) return Outcome::Empty;
    const Pt pt = head->header.payload_type;
    const PayloadParams* entry = find_payload(params, pt);
    if (!entry) {
        PELAGO_WARN(kSessionLog, s.log_session, fmt::format("Media is missing PT ({}) used in RTP packet", pt));
        (void)s.send_queue.next(now);
        return Outcome::Lost;
    }
    // Only what a resend can repair is kept for one: the entry needs an RTX
    // payload type, and a RED packet is not resent.
    const bool nackable = head->nackable && entry->resend.has_value() && !(entry->red && *entry->red == pt);
    // Made in place, its header copied in rather than cleared and then
    // overwritten: a packet is large, and this runs for every one sent.
    TxPacket& p = out.emplace(TxPacket::Kind::Regular, head->seq_no, head->header, head->payload, std::nullopt,
                              std::size_t{0}, nackable, entry->spec.clock_rate);
    p.header.ssrc = s.ssrc;
    p.header.sequence_number = static_cast<std::uint16_t>(head->seq_no);
    return Outcome::Found;
}

Outcome poll_padding(StreamTx& s, std::span<const PayloadParams> params, std::optional<TxPacket>& out) {
    if (s.padding == 0) return Outcome::Empty;
    if (!s.can_carry_padding()) {
        s.padding = 0;
        return Outcome::Empty;
    }
    if (s.ssrc != 0 && s.padding > kSpuriousThreshold) {
        const std::size_t limit =
            s.packet_size_limit > kSpuriousHeadroom ? s.packet_size_limit - kSpuriousHeadroom : 0;
        const std::size_t max_size = static_cast<std::size_t>(std::min<std::uint64_t>(2 * s.padding, limit));
        if (max_size >= RtxCache::kBucketWidth && s.rtx_cache.usable()) {
            if (const RtpPacket* cached = s.rtx_cache.get_by_size(max_size)) {
                const PayloadParams* entry = find_payload(params, cached->header.payload_type);
                if (!entry || !entry->resend) return Outcome::Lost;
                out = repair_of(s, *cached, *entry->resend, TxPacket::Kind::Spurious);
                s.padding -= std::min<std::uint64_t>(s.padding, cached->payload_len());
                return Outcome::Found;
            }
        }
    }

    std::size_t size = static_cast<std::size_t>(std::clamp<std::uint64_t>(s.padding, kBlankMin, kBlankMax));
    if (s.ssrc == 0) size = (size + 15) / 16 * 16;
    const PayloadParams* entry = find_payload(params, *s.pt_for_padding);
    if (!entry) return Outcome::Lost;
    TxPacket p;
    p.kind = TxPacket::Kind::Blank;
    if (s.ssrc == 0) {
        p.header.payload_type = *s.pt_for_padding;
        p.seq_no = s.seq_no_probe++;
        p.header.ssrc = 0;
    } else {
        if (!entry->resend) return Outcome::Lost;
        p.header.payload_type = *entry->resend;
        p.seq_no = s.seq_no_rtx++;
        p.header.ssrc = *s.rtx;
    }
    p.header.sequence_number = static_cast<std::uint16_t>(p.seq_no);
    p.header.timestamp = s.rtp_and_wallclock ? s.rtp_and_wallclock->first : 0;
    p.padding = size;
    s.padding -= std::min<std::uint64_t>(s.padding, size);
    out = std::move(p);
    return Outcome::Found;
}

template <class Div>
std::uint64_t ceil_div(std::uint64_t a, Div b) {
    return (a + b - 1) / b;
}

}  // namespace

void ByteWindow::push(Instant at, std::uint64_t bytes) {
    // Expired here too: the share is computed only while resends wait, and
    // a window that only grew would hold every packet of the session.
    expire(at);
    entries_.push_back({at, bytes});
    sum_ += bytes;
}

void ByteWindow::expire(Instant now) {
    while (!entries_.empty() && now - entries_.front().at > kSpan) {
        sum_ -= entries_.front().bytes;
        entries_.pop_front();
    }
}

void ByteWindow::clear() {
    entries_.clear();
    sum_ = 0;
}

StreamTx new_stream_tx(Ssrc ssrc, std::optional<Ssrc> rtx, Mid mid, std::optional<Rid> rid,
                       const StreamTxSettings& settings, halvern::base::RandomSource& random) {
    PELAGO_DEBUG(kSendTarget, settings.log_session, fmt::format("Create StreamTx for SSRC: {}", ssrc));
    StreamTx s;
    s.ssrc = ssrc;
    s.rtx = rtx;
    s.mid = mid;
    s.rid = rid;
    s.seq_no_rtx = random_seq(random);
    s.seq_no_probe = random_seq(random);
    s.packet_size_limit = settings.packet_size_limit;
    s.log_session = settings.log_session;
    return s;
}

void write_rtp(StreamTx& s, RtpPacket&& packet, Instant wallclock) {
    if (!s.rtp_and_wallclock && packet.seq_no > 65535) {
        PELAGO_WARN(kSendTarget, s.log_session,
                    fmt::format("First SeqNo has non-zero ROC ({}), which needs out-of-band signalling to remote peer",
                                packet.seq_no >> 16));
    }
    s.rtp_and_wallclock = std::pair{packet.header.timestamp, wallclock};
    s.send_queue.push(std::move(packet));
}

const PayloadParams* find_payload(std::span<const PayloadParams> params, Pt pt) {
    for (const auto& p : params) {
        if (p.pt == pt || (p.red && *p.red == pt)) return &p;
    }
    return nullptr;
}

std::optional<TxPacket> poll_packet(StreamTx& s, Instant now, std::span<const PayloadParams> params) {
    std::optional<TxPacket> out;
    for (auto source : {&poll_resend, &poll_regular}) {
        switch (source(s, now, params, out)) {
            case Outcome::Found: return out;
            case Outcome::Lost: out.reset(); return out;
            case Outcome::Empty: break;
        }
    }
    if (poll_padding(s, params, out) == Outcome::Found) return out;
    // The one object every path returns, built in the caller's place.
    out.reset();
    return out;
}

void give_up_resends(StreamTx& s, Instant now) {
    discard_resends(s, now, "resends into an overflowing queue given up");
}

void on_sent(StreamTx& s, const TxPacket& p, Instant now) {
    s.last_poll = now;
    const std::uint64_t len = p.payload ? p.payload->size() : 0;
    switch (p.kind) {
        case TxPacket::Kind::Resend:
            s.bytes_sent += len;
            s.bytes_resent += len;
            s.packets_sent += 1;
            s.packets_resent += 1;
            s.rtx_window.push(now, len);
            break;
        case TxPacket::Kind::Regular: {
            s.bytes_sent += len;
            s.packets_sent += 1;
            s.media_window.push(now, len);
            RtpPacket* released = s.send_queue.pop(now);
            s.last_media_seq_no = p.seq_no;
            if (p.clock_rate != 0) s.clock_rate = p.clock_rate;
            if (released) {
                if (p.nackable) {
                    s.pt_for_padding = p.header.payload_type;
                    released->nackable = true;
                    s.rtx_cache.insert(std::move(*released), now);
                }
                // What the cache did not take goes now, not when the queue's
                // slot is taken again.
                released->payload.reset();
            }
            break;
        }
        case TxPacket::Kind::Spurious:
        case TxPacket::Kind::Blank: break;
    }
}

void on_dropped(StreamTx& s, const TxPacket& p, Instant now) {
    if (p.kind == TxPacket::Kind::Regular) (void)s.send_queue.next(now);
}

void handle_nack(StreamTx& s, const rtcp::Nack& nack, Instant now) {
    s.nacks_received += 1;
    s.resends.add_nack(nack, s.rtx_cache, now);
    // Without a cache nothing was ever kept for a resend, and no NACK can
    // be told apart from one for a packet that aged out.
    const auto last = s.rtx_cache.last_inserted();
    if (!s.rtx_cache.usable() || !last) return;
    std::uint64_t gone = 0;
    std::optional<SeqNo> oldest;
    const auto check = [&](std::uint16_t id) {
        const SeqNo n = extend_u16(last, id);
        if (n > *last || s.rtx_cache.get(n) || mended_by_a_keyframe(s, n)) return;
        ++gone;
        if (!oldest || n < *oldest) oldest = n;
    };
    for (const auto& e : nack.reports) {
        check(e.pid);
        for (unsigned k = 0; k < 16; ++k) {
            if (e.blp & (1u << k)) check(static_cast<std::uint16_t>(e.pid + k + 1));
        }
    }
    if (gone == 0) return;
    s.nacked_gone += gone;
    ask_keyframe_for_loss(s, now);
    PELAGO_DEBUG(kSendTarget, s.log_session,
                 fmt::format("NACK for packets sent but no longer kept for a resend: a keyframe is asked for, as only "
                             "one mends the viewer's picture (ssrc {}, gone {}, oldest {}, mended up to {})",
                             s.ssrc, gone, *oldest, *s.gone_asked_upto));
}

void add_padding(StreamTx& s, std::uint64_t bytes) {
    if (s.can_carry_padding()) s.padding += bytes;
}

bool sender_report_due(const StreamTx& s, Instant now, Duration audio_interval, Duration video_interval) {
    switch (s.kind) {
        case StreamKind::Unknown: return true;
        case StreamKind::Audio: return now >= add(s.last_sr, audio_interval);
        case StreamKind::Video: return now >= add(s.last_sr, video_interval);
    }
    return true;
}

MediaTime sender_report_rtp_time(const StreamTx& s, Instant now) {
    if (!s.rtp_and_wallclock || s.clock_rate == 0) return MediaTime(0, 1);
    const auto [rtp, wall] = *s.rtp_and_wallclock;
    if (wall > now) {
        PELAGO_DEBUG(kSendTarget, s.log_session,
                     fmt::format("write_rtp wallclock is in the future: {}us",
                                 std::chrono::duration_cast<std::chrono::microseconds>(wall - now).count()));
        return MediaTime(0, 1);
    }
    using halvern::base::u128;
    const auto e = static_cast<u128>(std::chrono::duration_cast<std::chrono::microseconds>(now - wall).count());
    const u128 r = rtp;
    const u128 rate = s.clock_rate;
    const u128 t = rate < 1'000'000 ? (e + r * 1'000'000 / rate) * rate / 1'000'000 : e * rate / 1'000'000 + r;
    return MediaTime(static_cast<std::uint64_t>(t), s.clock_rate);
}

void create_sender_report(StreamTx& s, Instant now, const BeginningOfTime& time_base, std::deque<rtcp::Rtcp>& out) {
    rtcp::SenderReport sr;
    sr.sender_info.ssrc = s.ssrc;
    sr.sender_info.ntp_time =
        rtcp::WallTime(std::chrono::duration_cast<rtcp::WallTime::duration>(
            to_system_time(time_base, now).time_since_epoch()));
    sr.sender_info.rtp_time = sender_report_rtp_time(s, now);
    sr.sender_info.sender_packet_count = static_cast<std::uint32_t>(s.packets_sent);
    sr.sender_info.sender_octet_count = static_cast<std::uint32_t>(s.bytes_sent);
    rtcp::Rtcp packet = std::move(sr);
    PELAGO_TRACE(kSendTarget, s.log_session, "Created feedback SR: " + rtcp::to_string(packet));
    out.push_back(std::move(packet));
    if (s.cname) {
        rtcp::Sdes chunk;
        chunk.ssrc = s.ssrc;
        chunk.values.push(rtcp::SdesItem{rtcp::SdesType::CNAME, *s.cname});
        rtcp::Descriptions d;
        d.reports->push(std::move(chunk));
        out.push_back(std::move(d));
    }
    s.last_sr = now;
}

pacer::QueueState queue_state(StreamTx& s, Instant now) {
    s.send_queue.update_timing(now);
    pacer::QueueState q;
    q.id = s.queue_id();
    q.snapshot_time = now;
    q.last_emitted = s.send_queue.last_emitted();
    q.unpaced = s.unpaced.value_or(true);
    q.use_for_padding = s.can_carry_padding();

    Duration total = s.send_queue.queue_time();
    std::uint64_t count = s.send_queue.unsent_count();
    std::uint64_t size = s.send_queue.unsent_size();
    if (const RtpPacket* head = s.send_queue.head()) q.oldest_unsent = head->timestamp;
    for (const Resend& r : s.resends) {
        total += std::max(now - r.queued_at, Duration{});
        size += r.payload_size;
        if (!q.oldest_unsent || r.queued_at < *q.oldest_unsent) q.oldest_unsent = r.queued_at;
    }
    count += s.resends.size();
    const bool media_waits = count > 0;

    std::uint64_t padding_packets = 0;
    if (s.padding > 0) {
        if (s.ssrc == 0) padding_packets = ceil_div(s.padding, kProbePaddingPacket);
        else if (s.rtx) padding_packets = ceil_div(s.padding, kRtxPaddingPacket);
    }
    total += kPaddingWait * static_cast<std::int64_t>(padding_packets);
    count += padding_packets;
    size += s.padding;

    q.total_queue_time = total;
    q.size = size;
    q.packet_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX));
    q.priority = media_waits ? 0 : (s.padding > 0 ? 1 : 2);
    return q;
}

void reset_stream_tx(StreamTx& s) {
    s.send_queue.clear();
    s.rtx_cache.clear();
    s.resends.clear();
    s.padding = 0;
}

}  // namespace pelago::streams
