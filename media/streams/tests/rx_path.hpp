/*
 * Drives the receive streams and a depacketizer rig from raw datagrams, so that a test supplies
 * just bytes and times. on_rtp() takes one datagram through to the rig, from which the test then
 * pulls frames. timeout() tells when on_timeout() is next due, and on_timeout() returns the RTCP
 * to send back. A main SSRC and its RTX SSRC share one StreamRx, and bind() takes its time from
 * rig.now.
 */
#pragma once
// The receive path as the session runs it, on real RTP datagrams: header
// read, stream found (or made for a declared SSRC), registers, RTX repair,
// the packet record, the media's buffers; and the timer step's RTCP as
// datagrams.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media/rtcp/rtcp.hpp"
#include "media/rtp/header.hpp"
#include "media/streams/tests/depack_fixture.hpp"

namespace pelago::streams::fixture {

struct Receiver {
    ReceiveStreams rx;
    DepackRig rig;
    Pt pt;
    std::uint32_t clock;

    Receiver(Pt main_pt, Codec codec, std::optional<Pt> rtx_pt = std::nullopt, std::uint32_t clock_rate = 90'000)
        : pt(main_pt), clock(clock_rate) {
        rig.params = {payload_params(main_pt, codec, clock_rate)};
        if (rtx_pt) {
            rig.params[0].resend = *rtx_pt;
            rig.params.push_back(payload_params(*rtx_pt, Codec::Rtx, clock_rate));
        }
    }
    // A stream the remote declared.
    void bind(Ssrc main, std::optional<Ssrc> rtx) {
        new_stream_rx(rx, rig.now, main, rtx, MidRid{rig.media.mid(), std::nullopt}, !rtx);
    }

    void on_rtp(std::span<const std::uint8_t> bytes, Instant now) {
        rig.now = now;
        auto h = parse_rtp_header(bytes, ExtensionMap::empty());
        ASSERT_TRUE(h);
        auto found = find_stream_rx(rx, now, h->ssrc);
        // An undeclared SSRC becomes a main stream without RTX, so an RTX SSRC has to be bound
        // before its first packet.
        if (!found) {
            bind(h->ssrc, std::nullopt);
            found = find_stream_rx(rx, now, h->ssrc);
        }
        ASSERT_TRUE(found);
        StreamRx& s = *rx.get(found->main);
        const bool is_rtx = s.rtx == h->ssrc;
        std::span<const std::uint8_t> payload = bytes.subspan(h->header_len);
        SeqNo seq = register_for_packet(rx, s, h->ssrc, h->sequence_number, is_rtx);
        record_max_seq(rx, h->ssrc, seq);
        auto rec = register_received(s, now, h->timestamp, clock, is_rtx, seq);
        if (is_rtx) {
            // An RTX packet without a payload has no original number to restore, so it counts for
            // the RTX SSRC and goes no further.
            if (payload.empty()) return;
            payload = stream_rx_repair_rtx(s, *h, payload, pt);
            // The repaired packet is registered again, now under the main SSRC. By this point *h
            // must carry the original sequence number, so the repair has to come first. rec is
            // replaced too, so that the record takes its time from the main stream.
            seq = register_for_packet(rx, s, s.ssrc, h->sequence_number, false);
            record_max_seq(rx, s.ssrc, seq);
            rec = register_received(s, now, h->timestamp, clock, false, seq);
        }
        // The payload is copied, so the record does not depend on the caller's buffer.
        auto record = stream_rx_packet_record(
            s, *h, std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end()), now, seq,
            rec.rtp_time, rec.clock_rate, true);
        rig.push(record);
    }

    std::vector<std::vector<std::uint8_t>> on_timeout(Instant now) {
        std::deque<rtcp::Rtcp> out;
        stream_rx_timeout(rx, now, 42, time_base(), out);
        std::vector<std::vector<std::uint8_t>> datagrams;
        for (const auto& p : out) {
            std::vector<std::uint8_t> buf(1500);
            buf.resize(rtcp::write_to(p, buf));
            datagrams.push_back(std::move(buf));
        }
        return datagrams;
    }

    std::optional<Instant> timeout() {
        RxMedia* m[] = {&rig.media};
        return rx_next_timeout(rx, m, rig.settings);
    }
};

}  // namespace pelago::streams::fixture
