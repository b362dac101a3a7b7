#pragma once
// Two sessions back to back on a manual clock: the agent's send side and
// a viewer that opens what arrives, answers with transport-wide feedback,
// NACKs for what the link lost and keyframe requests, and sends them back
// through the RTCP builder. The agent's timer duties run in the session's
// order: stamping, sender reports, the estimator's step, the pacer step.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "media/packet/packetizer.hpp"
#include "media/rtc/send/rtcp_io.hpp"
#include "media/rtc/send/send_path.hpp"
#include "media/rtc/send/tests/session_fixture.hpp"
#include "media/rtcp/twcc/recv_register.hpp"
#include "media/rtp/header.hpp"

namespace pelago::rtc::fixture {

struct Arrival {
    Instant at;
    RtpHeader header;
    std::vector<std::uint8_t> payload;  // decrypted, padding still on
};

class SendHarness {
public:
    SendHarness()
        : agent(true, srtp::SrtpProfile::Aes128CmSha1_80, srtp::KeyingHalf::Client),
          viewer(true, srtp::SrtpProfile::Aes128CmSha1_80, srtp::KeyingHalf::Server),
          packetizer(make_packetizer(Codec::H264)) {
        agent.add_stream();
        agent.raw_packets.emplace();
        auto v = agent.view();
        update_pacer_rates(v);
    }

    streams::StreamTx& stream() { return agent.streams_tx.at(kMain); }

    // Packetises `frame` onto the stream, numbered on from the last frame.
    void write_frame(const std::vector<std::uint8_t>& frame, std::uint32_t rtp_time) {
        auto payloads = packetizer->packetize(1100, frame);
        ASSERT_TRUE(payloads.has_value());
        for (std::size_t i = 0; i < payloads->size(); ++i) {
            streams::RtpPacket p;
            p.seq_no = next_seq++;
            p.nackable = true;
            p.header.payload_type = kVideoPt;
            p.header.timestamp = rtp_time;
            p.header.marker = i + 1 == payloads->size();
            p.payload = std::make_shared<const std::vector<std::uint8_t>>(std::move((*payloads)[i]));
            streams::write_rtp(stream(), std::move(p), now);
        }
    }

    void agent_timer() {
        for (auto& [ssrc, s] : agent.streams_tx) {
            streams::stamp_queue(s, now);
            if (streams::sender_report_due(s, now, agent.settings.audio_report_interval,
                                           agent.settings.video_report_interval)) {
                streams::create_sender_report(s, now, agent.time_base, agent.outgoing_rtcp);
            }
        }
        // The estimator's own step (no probing here), then the pacer's.
        if (agent.bwe) (void)agent.bwe->handle_timeout(now, false, 0);
        auto v = agent.view();
        pacer_timer_step(v, now);
    }

    void viewer_timer() {
        if (!last_twcc || now - *last_twcc >= std::chrono::milliseconds(50)) {
            if (auto t = rtcp::build_twcc_report(twcc_rx, viewer.settings.mtu, now)) {
                t->sender_ssrc = kViewerSsrc;
                t->ssrc = kMain;
                viewer.outgoing_rtcp.push_back(std::move(*t));
                last_twcc = now;
            }
        }
    }

    // Moves every datagram that is due, both ways.
    void pump() {
        auto av = agent.view();
        auto vv = viewer.view();
        for (int guard = 0; guard < 10'000; ++guard) {
            bool moved = false;
            while (!on_link.empty() && on_link.front().first <= now) {
                moved = true;
                const auto [at, d] = std::move(on_link.front());
                on_link.pop_front();
                to_viewer(d, at);
            }
            if (auto d = poll_packet(av, now)) {
                moved = true;
                ++datagrams;
                if (keep_sent) sent.push_back({now, *d});
                if (link_bps) {
                    // The bottleneck: each datagram leaves once those before
                    // it have, at the link's rate.
                    link_free = std::max(link_free, now) +
                                std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
                                    static_cast<double>(d->size()) * 8 / *link_bps));
                    on_link.emplace_back(link_free, std::move(*d));
                } else {
                    to_viewer(*d, now);
                }
            }
            if (auto d = build_rtcp(vv)) {
                moved = true;
                handle_rtcp(av, now, *d);
            }
            if (!moved) return;
        }
    }

    // Runs the timers and the pump until `end`, stepping to each deadline.
    void run_until(Instant end) {
        for (int guard = 0; guard < 200'000 && now < end; ++guard) {
            agent_timer();
            viewer_timer();
            pump();
            auto v = agent.view();
            auto t = next_stream_timeout(v, now, std::nullopt);
            Instant next = now + std::chrono::milliseconds(5);
            if (t && t->at < next) next = t->at;
            if (!on_link.empty() && on_link.front().first < next) next = on_link.front().first;
            now = std::max(next, now + std::chrono::microseconds(1));
        }
    }

    void to_viewer(const std::vector<std::uint8_t>& d, Instant at) {
        if (d.size() > 1 && d[1] >= 192 && d[1] <= 223) {
            auto vv = viewer.view();
            handle_rtcp(vv, now, d);
            return;
        }
        auto header = parse_rtp_header(d, viewer.medias.list[0].exts);
        if (!header) {
            ++unreadable;
            return;
        }
        if (header->ssrc == kMain && lose.erase(header->sequence_number) > 0) {
            lost.push_back(header->sequence_number);
            return;
        }
        if (header->ext_vals.transport_cc) rtcp::record_twcc_arrival(twcc_rx, *header->ext_vals.transport_cc, at);
        auto plain = srtp::unprotect_rtp(now, &*viewer.srtp_rx, d, header->header_len, header->sequence_number);
        if (!plain) {
            ++unreadable;
            return;
        }
        if (on_arrival) on_arrival(*header);
        arrivals.push_back({at, *header, std::move(*plain)});
    }

    static constexpr Ssrc kViewerSsrc = 0x77;

    SessionState agent;
    SessionState viewer;
    std::unique_ptr<Packetizer> packetizer;
    rtcp::TwccRecvRegister twcc_rx{100};
    std::optional<Instant> last_twcc;
    Instant now = T0;
    SeqNo next_seq = 1000;
    std::set<std::uint16_t> lose;
    std::vector<std::uint16_t> lost;
    std::vector<Arrival> arrivals;
    std::function<void(const RtpHeader&)> on_arrival;
    std::size_t datagrams = 0;
    // Every datagram the agent sent, when `keep_sent`.
    bool keep_sent = false;
    std::vector<std::pair<Instant, std::vector<std::uint8_t>>> sent;
    std::size_t unreadable = 0;
    // A bottleneck towards the viewer, when set: its rate in bits per
    // second, the datagrams on it with the instant each arrives, and when
    // it is free again.
    std::optional<double> link_bps;
    std::deque<std::pair<Instant, std::vector<std::uint8_t>>> on_link;
    Instant link_free = T0;
};

}  // namespace pelago::rtc::fixture
