#pragma once
// A media with depacketizing buffers, driven on a manual time line: packets
// in through the intake, frames out through the poll.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "media/streams/depack_intake.hpp"
#include "media/streams/tests/rx_fixture.hpp"

namespace pelago::streams::fixture {

inline PayloadParams payload_params(Pt pt, Codec codec, std::uint32_t clock) {
    PayloadParams p;
    p.pt = pt;
    p.spec.codec = codec;
    p.spec.clock_rate = clock;
    return p;
}

inline RtpPacket rtp(SeqNo seq, std::uint32_t ts, bool marker, std::vector<std::uint8_t> payload, Pt pt, Instant at,
                     std::uint32_t clock = 90'000) {
    RtpPacket p;
    p.seq_no = seq;
    p.time = MediaTime(ts, clock);
    p.header.payload_type = pt;
    p.header.marker = marker;
    p.header.timestamp = ts;
    p.header.sequence_number = static_cast<std::uint16_t>(seq);
    p.timestamp = at;
    p.payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(payload));
    return p;
}

// H.264 payloads: one NAL unit, or the three kinds of FU-A fragment of an
// IDR slice, each carrying `b`.
inline std::vector<std::uint8_t> nal(std::uint8_t b) { return {0x65, b}; }
inline std::vector<std::uint8_t> fu_start(std::uint8_t b) { return {0x7C, 0x85, b}; }
inline std::vector<std::uint8_t> fu_mid(std::uint8_t b) { return {0x7C, 0x05, b}; }
inline std::vector<std::uint8_t> fu_end(std::uint8_t b) { return {0x7C, 0x45, b}; }

struct DepackRig {
    FakeRxMedia media;
    std::vector<PayloadParams> params;
    DepackSettings settings;
    IntakeLimits limits;
    Instant now = R0;
    std::optional<Rid> rid;

    explicit DepackRig(bool audio = false) : media(Mid::from_str("m"), audio) {
        params = {payload_params(96, Codec::H264, 90'000), payload_params(98, Codec::H264, 90'000),
                  payload_params(100, Codec::Vp8, 90'000), payload_params(101, Codec::TelephoneEvent, 8'000),
                  payload_params(111, Codec::Opus, 48'000), payload_params(102, Codec::Null, 90'000),
                  payload_params(97, Codec::Rtx, 90'000)};
    }

    void push(const RtpPacket& p) {
        new_depacketizer(media, p.header.payload_type, rid, p, settings, params, limits, now);
    }
    // An H.264 frame of `count` packets from `seq` at RTP time `ts`.
    void frame(SeqNo seq, std::size_t count, std::uint32_t ts, Pt pt = 96) {
        if (count == 1) {
            push(rtp(seq, ts, true, nal(static_cast<std::uint8_t>(seq)), pt, now));
            return;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const auto b = static_cast<std::uint8_t>(seq + i);
            auto payload = i == 0 ? fu_start(b) : i + 1 == count ? fu_end(b) : fu_mid(b);
            push(rtp(seq + i, ts, i + 1 == count, payload, pt, now));
        }
    }
    PopDepacketized pop() {
        RxMedia* m[] = {&media};
        return pop_depacketized(m, now, settings, params);
    }
    std::optional<Instant> timeout() {
        RxMedia* m[] = {&media};
        return rx_next_timeout(ReceiveStreams{}, m, settings);
    }
    // Every frame that may go out now; fails the test on an error.
    std::vector<MediaData> drain() {
        std::vector<MediaData> out;
        while (auto r = pop()) {
            if (!*r) {
                ADD_FAILURE() << "unexpected error " << r->error().error.text();
                break;
            }
            out.push_back(**r);
        }
        return out;
    }
    DepackBuffer& buffer(Pt pt) { return media.buffers.at(DepackKey{pt, rid}); }
};

}  // namespace pelago::streams::fixture
