/*
 * Turns a media write into entries of that media's payload queue, which is bounded and sorted by
 * time. A write is checked against the session's codecs, medias and rids first; a plain frame is
 * then queued at once, while a telephone event is cut into a series of small packets that enter
 * the same queue. Refusals come back as error values. The caller has to let the queue drain
 * between writes, or it fills up and refuses more. A Writer only points to its session, so the
 * session must outlive it.
 */
#include "media/rtc/writer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "media/rtc/rtc.hpp"

namespace pelago {

namespace {

using namespace std::chrono_literals;

// Depends on the order of the enum: everything up to Cn counts as audio that may carry events. A
// codec added there must go on the right side of Cn.
bool plain_audio(Codec c) { return c <= Codec::Cn; }

// An event packet sorts by the time it is due, a plain frame by its wallclock.
Instant sort_instant(const QueuedFrame& f) { return f.earliest.value_or(f.wallclock); }

// No rid is always accepted. A given rid must be listed, and a media without a list accepts none.
bool rid_allowed(const Media& media, const std::optional<Rid>& rid) {
    if (!rid) return true;
    return media.send_rids && std::find(media.send_rids->begin(), media.send_rids->end(), *rid) != media.send_rids->end();
}

RtcError event_refused(const Mid& mid, Pt pt, const char* why) {
    return RtcError::packet(mid, pt, PacketError::invalid_telephone_event(why));
}

// Converts to RTP units by way of whole microseconds, cutting fractions: 20 ms at 8000 Hz is 160.
// The wide type keeps the product from overflowing. The duration must not be negative, or the cast
// would yield a huge count.
std::uint64_t units(Duration d, std::uint32_t rate) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return static_cast<std::uint64_t>(static_cast<halvern::base::u128>(us) * rate / 1'000'000);
}

// Without a rid the first stream found for the mid will do; with one, the stream's rid must be
// equal. The probe's stream is kept apart from the others and counts only while the probe is
// active. The pointer leads into the session and is not owned.
const StreamTx* find_stream_tx(const Session& session, const Mid& mid, const std::optional<Rid>& rid) {
    if (mid == probe_mid() && !rid) return session.probe.active ? &session.probe.stream : nullptr;
    for (const auto& [ssrc, s] : session.streams_tx) {
        if (s.mid != mid) continue;
        if (!rid || s.rid == rid) return &s;
    }
    return nullptr;
}

// Makes its checks before queueing the first packet, so an event they refuse leaves no packets of
// its own behind.
std::expected<void, RtcError> write_event(Session& session, Media& media, const NamedEvent& e, Pt pt,
                                          std::uint32_t rate, Instant wallclock, MediaTime rtp_time,
                                          const std::optional<Rid>& rid, const ExtensionValues& ext) {
    const PayloadParams* t = nullptr;
    for (const auto& p : session.codec_config) {
        if (p.spec.codec != Codec::TelephoneEvent || p.spec.clock_rate != rate) continue;
        // An empty list sets no limit; otherwise the entry's payload type must be in it. The first
        // matching entry wins.
        if (!media.remote_pts.empty() &&
            std::find(media.remote_pts.begin(), media.remote_pts.end(), p.pt) == media.remote_pts.end()) {
            continue;
        }
        t = &p;
        break;
    }
    if (!t) return std::unexpected(event_refused(media.mid, pt, "no negotiated telephone event for audio clock rate"));
    if (e.event > t->spec.format.max_event.value_or(16)) {
        return std::unexpected(event_refused(media.mid, t->pt, "event exceeds negotiated range"));
    }
    if (!e.end) return std::unexpected(event_refused(media.mid, t->pt, "event must have end set"));
    // The volume has six bits in the packet, so a larger value would not fit.
    if (e.volume > 63) return std::unexpected(event_refused(media.mid, t->pt, "volume exceeds 63"));
    if (e.duration < 40ms || e.duration > 6s) {
        return std::unexpected(event_refused(media.mid, t->pt, "duration must be between 40 ms and 6 s"));
    }
    if (media.direction == Direction::RecvOnly || media.direction == Direction::Inactive) {
        return std::unexpected(RtcError::not_sending_direction(media.direction));
    }
    if (!rid_allowed(media, rid)) return std::unexpected(RtcError::unknown_rid(*rid));
    if (!find_stream_tx(session, media.mid, rid)) return std::unexpected(RtcError::plain(RtcError::Kind::NoSenderSource));
    // Counted from the end of the previous event, not from its repeats. A start exactly 50 ms
    // later is accepted.
    if (media.last_event_end && wallclock < *media.last_event_end + 50ms) {
        return std::unexpected(event_refused(media.mid, t->pt, "telephone events must be at least 50 ms apart"));
    }

    const std::uint64_t base = rtp_time.rebase(rate).ticks();
    const Duration d = e.duration;
    // The first packet is due 20 ms after the start, when there is a duration to report.
    Duration elapsed = 20ms;
    std::uint64_t offset = 0;
    bool first = true;
    int end_repeats = 0;
    int repeat = 0;
    bool done = false;
    // Reads offset by reference, so moving it forward gives the following packets the RTP time and
    // wallclock of the next segment. Only the first packet of the whole event has the marker.
    const auto emit = [&](std::uint64_t duration, bool end_bit, Instant at) -> std::expected<void, RtcError> {
        QueuedFrame f;
        f.pt = t->pt;
        f.rid = rid;
        f.extensions = ext;
        f.rtp_time = MediaTime(base + offset, rate);
        f.wallclock = wallclock + std::chrono::microseconds(offset * 1'000'000 / rate);
        f.earliest = at;
        f.marker = first;
        first = false;
        // Nothing is lost here: the loop below splits longer durations, so the value is at most 65
        // 535.
        const auto n = static_cast<std::uint16_t>(duration);
        f.data = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{
            e.event, static_cast<std::uint8_t>((end_bit ? 0x80 : 0) | (e.volume & 0x3f)),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xff)});
        return queue_frame(media, std::move(f));
    };
    for (;;) {
        if (end_repeats > 0) {
            --end_repeats;
            ++repeat;
            // The repeats carry the final duration and the end bit again, 20 and 40 ms after the
            // end, so losing one packet does not lose the end.
            if (auto ok = emit(units(d, rate) - offset, true, wallclock + d + repeat * 20ms); !ok) return ok;
            continue;
        }
        if (done) break;
        // The last step is cut to the event's length: 50 ms gives packets at 20, 40 and 50 ms.
        const Duration t_now = std::min(elapsed, d);
        const std::uint64_t u = units(t_now, rate) - offset;
        if (u > 65535) {
            // The duration field is full: this closes the segment without the end bit. elapsed
            // stays, so the next round sends the rest for the same instant. At 48 kHz, 1380 ms is
            // 66 240 units: 65 535 here, then 705 in the new segment.
            if (auto ok = emit(65535, false, wallclock + t_now); !ok) return ok;
            offset += 65535;
        } else if (t_now == d) {
            if (auto ok = emit(u, true, wallclock + t_now); !ok) return ok;
            done = true;
            end_repeats = 2;
        } else {
            if (auto ok = emit(u, false, wallclock + t_now); !ok) return ok;
            elapsed += 20ms;
        }
    }
    media.last_event_end = wallclock + d;
    return {};
}

}  // namespace

std::expected<void, RtcError> queue_frame(Media& media, QueuedFrame frame) {
    if (media.payload_queue.size() >= kPayloadQueueLimit) {
        return std::unexpected(RtcError::plain(RtcError::Kind::WriteWithoutPoll));
    }
    // Read before the frame is moved into the queue.
    const Instant at = sort_instant(frame);
    // Stops at the first entry that is strictly later, so frames with equal times keep the order
    // in which they were written.
    const auto pos = std::find_if(media.payload_queue.begin(), media.payload_queue.end(),
                                  [&](const QueuedFrame& q) { return sort_instant(q) > at; });
    media.payload_queue.insert(pos, std::move(frame));
    return {};
}

std::expected<void, RtcError> write_media(Writer writer, Pt pt, Instant wallclock, MediaTime rtp_time,
                                          std::span<const std::uint8_t> data) {
    return write_media_frame(writer, pt, wallclock, rtp_time, data, nullptr);
}

// With owned set, the queued frame takes over that vector; otherwise the bytes are copied from
// data. In both cases data supplies the length and the emptiness check. The vector is moved from
// only after the payload type, media and rid have been accepted.
std::expected<void, RtcError> write_media_frame(Writer& writer, Pt pt, Instant wallclock, MediaTime rtp_time,
                                                std::span<const std::uint8_t> data, std::vector<std::uint8_t>* owned) {
    Session& session = *writer.session_;
    const auto entry = std::find_if(session.codec_config.begin(), session.codec_config.end(),
                                    [&](const PayloadParams& p) { return p.pt == pt; });
    if (entry == session.codec_config.end()) return std::unexpected(RtcError::unknown_pt(pt));
    if (writer.event_ && !plain_audio(entry->spec.codec)) return std::unexpected(RtcError::unknown_pt(pt));
    // G.722 samples at 16 kHz, but its RTP clock is 8000 by definition, so the rate in the entry
    // is not used. The rate also selects the telephone-event entry.
    const std::uint32_t rate = entry->spec.codec == Codec::G722 ? 8000 : entry->spec.clock_rate;
    const auto media = std::find_if(session.medias.begin(), session.medias.end(),
                                    [&](const Media& m) { return m.mid == writer.mid_; });
    if (media == session.medias.end()) return std::unexpected(RtcError::plain(RtcError::Kind::NoSenderSource));
    if (!rid_allowed(*media, writer.rid_)) return std::unexpected(RtcError::unknown_rid(*writer.rid_));
    HLOG_TRACE("pelago::media::writer",
               fmt::format("write {} {} {} time: {} len: {}", writer.mid_.text(),
                           writer.rid_ ? std::string(writer.rid_->text()) : std::string("-"), pt, rtp_time.ticks(),
                           data.size()));
    // An event without audio skips this, and one with audio queues its audio first. A plain write
    // always queues a frame, even an empty one.
    if (!writer.event_ || !data.empty()) {
        QueuedFrame f;
        f.pt = pt;
        f.rid = writer.rid_;
        f.rtp_time = rtp_time;
        f.wallclock = wallclock;
        f.extensions = writer.ext_;
        f.marker = writer.marker_.value_or(false);
        f.data = owned ? std::make_shared<const std::vector<std::uint8_t>>(std::move(*owned))
                       : std::make_shared<const std::vector<std::uint8_t>>(data.begin(), data.end());
        if (auto ok = queue_frame(*media, std::move(f)); !ok) return ok;
    }
    if (!writer.event_) return {};
    return write_event(session, *media, *writer.event_, pt, rate, wallclock, rtp_time, writer.rid_, writer.ext_);
}

// Returns nothing in RTP mode, where packets are written directly, nor unless the session is open
// and has this mid. Only the first case is logged.
std::optional<Writer> Rtc::media_writer(const Mid& mid) {
    if (session_.rtp_mode) {
        HLOG_ERROR("pelago::media::writer", "In rtp_mode use direct_api().stream_tx().write_rtp()");
        return std::nullopt;
    }
    if (state_ != RtcState::Open) return std::nullopt;
    const bool known = std::any_of(session_.medias.begin(), session_.medias.end(),
                                   [&](const Media& m) { return m.mid == mid; });
    if (!known) return std::nullopt;
    return Writer(session_, mid);
}

}  // namespace pelago
