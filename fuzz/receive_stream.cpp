// A session's receive side fed arbitrary packets at non-decreasing times:
// streams bound by SSRC and by mid/rid, registers, RTX repair, the
// depacketizing buffers of one media, the timer step and the output poll.
// Each record of the input is one event:
//
//   byte 0: kind (low 2 bits: packet, timer step, poll, time step) and
//           for packets: bit 2 RTX, bits 3-5 SSRC choice, bit 6 marker,
//           bit 7 rid
//   byte 1: payload type choice (packets) or time step in ms
//   bytes 2-3: sequence number, 4-5: RTP time (high half), 6: length
//   then that many payload bytes
//
// The caps hold whatever arrives: streams, buffers, queued entries and
// bytes, the NACK window; the pure extended number is the one recorded;
// frames leave each buffer that waits for gaps in sequence order.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <span>
#include <vector>

#include "fuzz/quiet_log.hpp"
#include "media/streams/depack_intake.hpp"
#include "media/streams/stream_rx.hpp"

namespace {

using namespace pelago;
using namespace pelago::streams;

class OneMedia final : public RxMedia {
public:
    [[nodiscard]] const Mid& mid() const override { return mid_; }
    [[nodiscard]] bool receives() const override { return true; }
    [[nodiscard]] bool is_audio() const override { return audio; }
    [[nodiscard]] DepackBuffers& depack_buffers() override { return buffers_; }
    bool audio = false;

private:
    Mid mid_ = Mid::from_str("0");
    DepackBuffers buffers_;
};

PayloadParams entry(Pt pt, Codec codec, std::uint32_t clock) {
    PayloadParams p;
    p.pt = pt;
    p.spec.codec = codec;
    p.spec.clock_rate = clock;
    return p;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // At DEBUG: the receive side writes TRACE lines for every packet, and the
    // NACK register one for each number it gives up, so a jump in sequence
    // numbers would cost a window of lines.
    halvern::fuzz::quiet_log(halvern::log::Level::Debug);
    if (size == 0) return 0;
    const std::span<const std::uint8_t> in(data, size);

    static const std::vector<PayloadParams> params = {
        entry(96, Codec::H264, 90'000), entry(97, Codec::Rtx, 90'000),   entry(98, Codec::Vp8, 90'000),
        entry(99, Codec::Vp9, 90'000),  entry(100, Codec::Av1, 90'000),  entry(101, Codec::TelephoneEvent, 8'000),
        entry(111, Codec::Opus, 48'000), entry(102, Codec::H265, 90'000), entry(103, Codec::Red, 90'000)};

    OneMedia media;
    media.audio = (in[0] & 1) != 0;
    DepackSettings settings;
    if ((in[0] & 2) != 0) settings.video_wait_limit.reset();
    settings.video_wait_frames = in[0] >> 4;
    settings.audio_wait_frames = in[0] >> 5;
    IntakeLimits limits;
    ReceiveStreams rx;
    const MidRid midrid{media.mid(), std::nullopt};
    new_stream_rx(rx, Instant{}, 1000, std::optional<Ssrc>(2000), midrid, false);
    RxMedia* medias[] = {&media};
    std::map<DepackKey, SeqNo> last_seq;

    Instant now = already_happened() + std::chrono::seconds(10);
    std::size_t at = 1;
    while (at + 7 <= size) {
        const auto r = in.subspan(at, 7);
        at += 7;
        const std::size_t len = std::min<std::size_t>(r[6], size - at);
        const auto payload = in.subspan(at, len);
        at += len;
        switch (r[0] & 3) {
            case 0: {
                const bool is_rtx_pt = (r[0] & 4) != 0;
                const Ssrc ssrc = 1000 + 1000 * ((r[0] >> 3) & 7);
                RtpHeader h;
                h.ssrc = ssrc;
                h.marker = (r[0] & 0x40) != 0;
                h.payload_type = is_rtx_pt ? 97 : params[r[1] % params.size()].pt;
                h.sequence_number = static_cast<std::uint16_t>(r[2] << 8 | r[3]);
                h.timestamp = static_cast<std::uint32_t>(r[4] << 24 | r[5] << 16);
                std::optional<Rid> rid;
                if ((r[0] & 0x80) != 0) rid = Rid::from_str(r[1] & 1 ? "hi" : "lo");
                h.ext_vals.rid = rid;

                StreamRx* s = nullptr;
                if (auto found = find_stream_rx(rx, now, ssrc)) {
                    s = rx.get(found->main);
                } else {
                    s = stream_rx_for_packet(rx, now, MidRid{media.mid(), rid}, ssrc, std::nullopt, media, false);
                    // The rid's buffers may have started afresh.
                    std::erase_if(last_seq, [&](const auto& e) { return e.first.second == rid; });
                }
                if (!s) break;
                const bool is_rtx = s->rtx == ssrc;
                const SeqNo pure = extended_seq_for_packet(rx, *s, ssrc, h.sequence_number, is_rtx);
                SeqNo seq = register_for_packet(rx, *s, ssrc, h.sequence_number, is_rtx);
                check(seq == pure);
                record_max_seq(rx, ssrc, seq);
                auto got = register_received(*s, now, h.timestamp, 90'000, is_rtx, seq);
                std::span<const std::uint8_t> body = payload;
                if (is_rtx) {
                    if (body.empty()) break;
                    body = stream_rx_repair_rtx(*s, h, body, 96);
                    seq = register_for_packet(rx, *s, s->ssrc, h.sequence_number, false);
                    record_max_seq(rx, s->ssrc, seq);
                    got = register_received(*s, now, h.timestamp, 90'000, false, seq);
                }
                auto packet = stream_rx_packet_record(
                    *s, h, std::make_shared<const std::vector<std::uint8_t>>(body.begin(), body.end()), now, seq,
                    got.rtp_time, got.clock_rate, true);
                new_depacketizer(media, h.payload_type, h.ext_vals.rid, packet, settings, params, limits, now);
                for (const auto& [ssrc_key, stream] : rx.streams) {
                    for (const auto* reg : {&stream.main_register, &stream.rtx_register}) {
                        if (*reg && (*reg)->nack.active()) check((*reg)->nack.max() - (*reg)->nack.start() <= 100);
                    }
                }
                break;
            }
            case 1: {
                // Kept across records and inputs, and emptied after each
                // use: a fresh queue of these large packets would cost more
                // than the step that fills it, and what an input allocates it
                // also frees (the leak check runs on each input that does not).
                static std::deque<rtcp::Rtcp> out;
                stream_rx_timeout(rx, now, 1, BeginningOfTime{already_happened(), SystemTime{}}, out);
                out.clear();
                while (take_pause_change(rx)) {
                }
                break;
            }
            case 2: {
                while (auto f = pop_depacketized(medias, now, settings, params)) {
                    if (!*f) continue;
                    const MediaData& m = **f;
                    check(m.seq_first <= m.seq_last);
                    const DepackKey key{m.pt, m.rid};
                    // Late packets are taken only where nothing waits.
                    const auto& buffers = media.depack_buffers();
                    auto b = buffers.find(key);
                    if (b != buffers.end() && b->second.wait_frames() != 0) {
                        if (auto it = last_seq.find(key); it != last_seq.end()) check(m.seq_first > it->second);
                        last_seq[key] = m.seq_last;
                    }
                }
                break;
            }
            default:
                now += std::chrono::milliseconds(r[1]) * 8;
                break;
        }
        check(rx.streams.size() <= kMaxStreamsRx);
        check(rx.highest.size() <= kMaxHighestEntries);
        check(media.depack_buffers().size() <= kMaxDepackBuffersPerMedia);
        std::size_t bytes = 0;
        for (auto& [key, b] : media.depack_buffers()) {
            check(b.size() <= kDepackQueueEntries);
            bytes += b.queued_bytes();
        }
        check(bytes <= kMaxQueuedBytesPerMedia);
        (void)rx_next_timeout(rx, medias, settings);
    }
    return 0;
}
