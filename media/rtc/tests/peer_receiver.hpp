#pragma once
// The browser-like peer's receive side for media tests and benchmarks: a
// second session with the peer's half of the SRTP keys, knowing the streams
// our answer announced and the payload types it negotiated. It answers as a
// browser does, with receiver reports, NACKs, transport-wide feedback and
// keyframe requests.

#include <optional>
#include <span>
#include <vector>

#include "media/rtc/tests/two_ends.hpp"
#include "media/srtp/profile.hpp"

namespace pelago::test {

// The peer's receive side: a session that knows the streams our answer
// announced and the payload types it negotiated.
class PeerReceiver final : public PeerMedia {
public:
    PeerReceiver(BrowserPeer& peer, Rtc& rtc, Instant now)
        : peer_(peer), rtc_(rtc), base_{now, SystemTime(std::chrono::seconds(1'800'000'000))} {}

    void on_datagram(Instant now, std::span<const std::uint8_t> bytes) override {
        last_ = now;
        if (!ready(now)) return;
        if (bytes.size() > 1 && bytes[1] >= 192 && bytes[1] <= 223) {
            handle_rtcp(session, now, bytes, base_);
        } else if (auto h = parse_rtp_header(bytes, session.extensions)) {
            ++rtp_datagrams;
            handle_rtp(session, now, *h, bytes, base_);
        }
        drain(now);
    }
    void on_timeout(Instant now) override {
        last_ = now;
        if (!ready(now)) return;
        if (!handle_session_timeout(session, now, base_)) ++failures;
        drain(now);
    }
    std::optional<Bytes> poll(Instant now) override {
        last_ = now;
        if (!ready(now)) return std::nullopt;
        return poll_packet(session, now, base_);
    }
    std::optional<Instant> deadline() override {
        if (!ready(last_)) return std::nullopt;
        return next_stream_timeout(session, last_, base_);
    }

    Session session;
    std::vector<event::MediaData> frames;
    std::size_t rtp_datagrams = 0;
    // Timer steps and depacketizing that failed.
    std::size_t failures = 0;
    // Keep the frames taken apart (off: count them only).
    bool keep_frames = true;
    std::size_t frame_count = 0;

private:
    bool ready(Instant now) {
        if (ready_) return true;
        if (!peer_.keys) return false;
        const auto profile = *srtp::srtp_profile_from_name(dtls::srtp_profile_name(peer_.keys->profile()));
        // The peer is the DTLS client: it sends with the client's half.
        session.srtp_rx = srtp::new_srtp_context(profile, peer_.keys->bytes(), srtp::KeyingHalf::Server);
        session.srtp_tx = srtp::new_srtp_context(profile, peer_.keys->bytes(), srtp::KeyingHalf::Client);
        session.codec_config = rtc_.session().codec_config;
        session.extensions = rtc_.session().extensions;
        session.twcc_feedback = true;
        for (Media m : rtc_.session().medias) {
            m.direction = Direction::RecvOnly;
            m.payload_queue.clear();
            session.medias.push_back(std::move(m));
        }
        for (const auto& [ssrc, s] : rtc_.session().streams_tx) {
            (void)streams::new_stream_rx(session.rx, now, s.ssrc, s.rtx, MidRid{s.mid, s.rid}, false);
        }
        ready_ = true;
        return true;
    }
    void drain(Instant now) {
        for (;;) {
            auto f = pop_depacketized(session, now);
            if (!f.has_value()) {
                ++failures;
                return;
            }
            if (!*f) return;
            ++frame_count;
            if (keep_frames) frames.push_back(std::move(**f));
        }
    }

    BrowserPeer& peer_;
    Rtc& rtc_;
    BeginningOfTime base_;
    Instant last_{};
    bool ready_ = false;
};


}  // namespace pelago::test
