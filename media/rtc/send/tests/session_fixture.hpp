#pragma once
// A session's send-side state owned in one place, with fakes of the medias
// and the receive streams, for the send path's tests.

#include <array>
#include <map>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "media/rtc/send/send_path.hpp"
#include "media/rtc/send/send_state.hpp"
#include "media/srtp/context.hpp"

namespace pelago::rtc::fixture {

inline const Instant T0 = already_happened() + std::chrono::seconds(1000);
constexpr Pt kVideoPt = 96;
constexpr Pt kRtxPt = 97;
constexpr Ssrc kMain = 0x1111;
constexpr Ssrc kRtx = 0x2222;

class FakeMedia final : public SendMedia {
public:
    explicit FakeMedia(const char* mid) : mid_(Mid::from_str(mid)) {
        PayloadParams p;
        p.pt = kVideoPt;
        p.resend = kRtxPt;
        p.spec.codec = Codec::H264;
        p.spec.clock_rate = 90000;
        p.fb_transport_cc = true;
        p.fb_nack = true;
        params.push_back(p);
        exts = ExtensionMap::standard();
    }
    [[nodiscard]] Mid mid() const override { return mid_; }
    [[nodiscard]] sdp::Direction direction() const override { return dir; }
    [[nodiscard]] sdp::MediaKind kind() const override { return media_kind; }
    [[nodiscard]] bool enabled() const override { return is_enabled; }
    [[nodiscard]] const ExtensionMap& extensions() const override { return exts; }
    [[nodiscard]] std::span<const PayloadParams> payload_params() const override { return params; }

    Mid mid_;
    sdp::Direction dir = sdp::Direction::SendRecv;
    sdp::MediaKind media_kind = sdp::MediaKind::Video;
    bool is_enabled = true;
    ExtensionMap exts;
    std::vector<PayloadParams> params;
};

class FakeMedias final : public SendMedias {
public:
    [[nodiscard]] std::size_t media_count() const override { return list.size(); }
    [[nodiscard]] const SendMedia& media_at(std::size_t i) const override { return list[i]; }
    std::vector<FakeMedia> list;
};

class FakeRx final : public RxFeedbackSink {
public:
    void sender_info(Ssrc ssrc, const rtcp::SenderInfo& info, Instant arrival) override {
        sender_infos.push_back({ssrc, info, arrival});
    }
    void round_trip(Ssrc ssrc, std::optional<Duration> rtt) override { rtts[ssrc] = rtt; }
    void cname(Ssrc ssrc, std::string_view cname) override { cnames[ssrc] = std::string(cname); }

    struct Info {
        Ssrc ssrc;
        rtcp::SenderInfo info;
        Instant arrival;
    };
    std::vector<Info> sender_infos;
    std::map<Ssrc, std::optional<Duration>> rtts;
    std::map<Ssrc, std::string> cnames;
};

// Keying material both sides derive their contexts from.
inline std::vector<std::uint8_t> material(srtp::SrtpProfile profile) {
    std::vector<std::uint8_t> m(srtp::srtp_keying_material_len(profile));
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return m;
}

struct SessionState {
    explicit SessionState(bool leaky = true, srtp::SrtpProfile profile = srtp::SrtpProfile::Aes128CmSha1_80,
                          srtp::KeyingHalf half = srtp::KeyingHalf::Client)
        : pacer(leaky ? pacer::Pacer(pacer::LeakyBucketPacer(1'000'000)) : pacer::Pacer(pacer::NullPacer{})) {
        settings.mtu = 1200;
        const auto m = material(profile);
        const auto other = half == srtp::KeyingHalf::Client ? srtp::KeyingHalf::Server : srtp::KeyingHalf::Client;
        srtp_tx.emplace(srtp::new_srtp_context(profile, m, half));
        srtp_rx.emplace(srtp::new_srtp_context(profile, m, other));
        halvern::base::SeededRandom random(3);
        probe.stream = streams::new_stream_tx(0, std::nullopt, pacer::probe_mid(), std::nullopt, {}, random);
        medias.list.emplace_back("v");
        if (leaky) bwe.emplace(bwe::new_bandwidth_estimator(1'000'000));
    }

    // A video stream on mid "v" with an RTX SSRC.
    streams::StreamTx& add_stream(Ssrc ssrc = kMain, std::optional<Ssrc> rtx = kRtx, const char* mid = "v") {
        halvern::base::SeededRandom random(ssrc);
        auto s = streams::new_stream_tx(ssrc, rtx, Mid::from_str(mid), std::nullopt, {}, random);
        s.kind = streams::StreamKind::Video;
        return streams_tx.insert_or_assign(ssrc, std::move(s)).first->second;
    }

    SendSession view() {
        return SendSession{settings,      srtp_tx,  srtp_rx, outgoing_rtcp,   incoming_rtcp,   raw_packets,
                           streams_tx,    probe,    rx,      rrtr_register,   app_feedback,    twcc_tx,
                           twcc_next_seq, bwe,      pacer,   medias,          time_base,       media_bytes_sent,
                           send_buffer};
    }

    SendSettings settings;
    std::optional<srtp::SrtpContext> srtp_tx;
    std::optional<srtp::SrtpContext> srtp_rx;
    std::deque<rtcp::Rtcp> outgoing_rtcp;
    std::deque<rtcp::Rtcp> incoming_rtcp;
    std::optional<std::deque<RawPacket>> raw_packets;
    StreamTxMap streams_tx;
    ProbeStream probe;
    FakeRx rx;
    RrtrRegister rrtr_register;
    std::optional<rtcp::AppSpecificFeedback> app_feedback;
    rtcp::TwccSendRegister twcc_tx;
    std::uint64_t twcc_next_seq = 0;
    std::optional<bwe::SendSideEstimator> bwe;
    pacer::Pacer pacer;
    FakeMedias medias;
    BeginningOfTime time_base{already_happened(), SystemTime{std::chrono::seconds(1'700'000'000)}};
    std::uint64_t media_bytes_sent = 0;
    SendBuffer send_buffer;
};

// A packetised media packet numbered `n`.
inline streams::RtpPacket media_packet(SeqNo n, std::size_t len = 100, bool marker = false) {
    streams::RtpPacket p;
    p.seq_no = n;
    p.nackable = true;
    p.header.payload_type = kVideoPt;
    p.header.timestamp = static_cast<std::uint32_t>(n * 3000);
    p.header.marker = marker;
    // An empty one is the shared empty payload, as the session's writer
    // starts every packet: a caller that sets its own pays no allocation.
    if (len > 0) p.payload = std::make_shared<const std::vector<std::uint8_t>>(len, static_cast<std::uint8_t>(n));
    return p;
}

// An Annex B keyframe: SPS, PPS and an IDR slice of `idr_bytes`.
inline std::vector<std::uint8_t> keyframe(std::size_t idr_bytes, std::uint8_t fill) {
    std::vector<std::uint8_t> f = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0xd9, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80,
                                   0, 0, 0, 1, 0x65};
    for (std::size_t i = 0; i < idr_bytes; ++i) f.push_back(static_cast<std::uint8_t>(fill + i % 200 + 1));
    return f;
}

}  // namespace pelago::rtc::fixture
