#include "transport/webrtc/rtc_port.hpp"

#include <algorithm>

#include "media/rtc/media_session.hpp"
#include "media/rtc/writer.hpp"

namespace halvern::transport::webrtc {

namespace {

class PelagoRtc : public PeerRtc {
public:
    explicit PelagoRtc(pelago::Rtc& rtc) : rtc_(rtc) {}

    std::optional<pelago::ice::Candidate> offer_local_candidate(pelago::ice::Candidate c) override {
        return rtc_.add_local_candidate(std::move(c));
    }
    void add_remote_ice_candidate(pelago::ice::Candidate c) override { (void)rtc_.add_remote_candidate(std::move(c)); }
    bool invalidate_remote_candidate(const pelago::ice::Candidate& c) override {
        return rtc_.invalidate_remote_candidate(c);
    }
    std::expected<pelago::sdp::SdpAnswer, RtcError> accept_offer(pelago::sdp::SdpOffer offer) override {
        return rtc_.accept_offer(std::move(offer));
    }
    std::optional<pelago::ice::IceCreds> remote_ice_credentials() const override {
        return const_cast<pelago::Rtc&>(rtc_).ice_agent().remote_credentials();
    }

    std::expected<void, RtcError> handle_input(const pelago::Input& input) override { return rtc_.handle_input(input); }
    std::expected<pelago::Output, RtcError> poll_output() override { return rtc_.poll_output(); }
    void give_back(std::vector<std::uint8_t>&& sent) override { rtc_.give_back(std::move(sent)); }
    bool alive() const override { return rtc_.running(); }
    void clear_alive() override { rtc_.force_close(); }
    std::expected<void, RtcError> close_told() override { return rtc_.close(); }
    void close_told_now() override { rtc_.close_now(); }

    bool has_media_writer(const Mid& mid) override { return rtc_.media_writer(mid).has_value(); }
    std::expected<void, RtcError> write_media(const Mid& mid, Pt pt, base::Instant wallclock,
                                              pelago::MediaTime rtp_time, std::optional<PlayoutDelay> delay,
                                              std::span<const std::uint8_t> data) override {
        auto writer = media_writer(mid, delay);
        if (!writer) return std::unexpected(RtcError::plain(RtcError::Kind::NoSenderSource));
        return pelago::write_media(*writer, pt, wallclock, rtp_time, data);
    }
    std::expected<void, RtcError> write_media_buffer(const Mid& mid, Pt pt, base::Instant wallclock,
                                                     pelago::MediaTime rtp_time, std::optional<PlayoutDelay> delay,
                                                     std::vector<std::uint8_t>&& data) override {
        auto writer = media_writer(mid, delay);
        if (!writer) return std::unexpected(RtcError::plain(RtcError::Kind::NoSenderSource));
        return pelago::write_media(*writer, pt, wallclock, rtp_time, std::move(data));
    }
    void payload_params(const Mid& mid, std::vector<pelago::PayloadParams>& out) override {
        out.clear();
        const auto* media = find(mid);
        if (!media) return;
        for (const auto& p : rtc_.session().codec_config) {
            if (std::find(media->remote_pts.begin(), media->remote_pts.end(), p.pt) != media->remote_pts.end()) {
                out.push_back(p);
            }
        }
    }
    std::optional<std::uint32_t> media_rtx_ssrc(const Mid& mid) const override {
        const auto* stream = rtc_.find_media(mid);
        if (!stream || !stream->rtx) return std::nullopt;
        return *stream->rtx;
    }
    std::optional<std::uint8_t> extension_id(const Mid& mid, pelago::ExtensionKind kind) const override {
        const auto* media = const_cast<PelagoRtc*>(this)->find(mid);
        if (!media) return std::nullopt;
        return media->extensions.id_of(pelago::Extension(kind));
    }
    std::vector<MediaLine> media_lines() const override {
        std::vector<MediaLine> out;
        const auto& medias = const_cast<pelago::Rtc&>(rtc_).session().medias;
        out.reserve(medias.size());
        for (const auto& m : medias) out.push_back(MediaLine{m.mid, m.extensions});
        return out;
    }

    std::optional<ChannelSettings> get_channel(ChannelId id) override {
        auto channel = rtc_.get_channel(id);
        if (!channel) return std::nullopt;
        ChannelSettings s;
        s.stream = channel->stream_id();
        if (auto r = pelago::Rtc::channel_reliability(channel)) {
            s.ordered = r->first;
            switch (r->second.kind) {
                case pelago::Reliability::Kind::Reliable: s.reliability = 0; break;
                case pelago::Reliability::Kind::MaxPacketLifetime: s.reliability = 1; break;
                case pelago::Reliability::Kind::MaxRetransmits: s.reliability = 2; break;
            }
            s.value = r->second.value;
        }
        return s;
    }
    std::size_t buffered_amount(std::uint16_t stream) const override { return rtc_.find_channel(stream); }
    std::expected<bool, RtcError> write_channel(std::uint16_t stream, std::string_view text) override {
        return rtc_.write_channel(stream, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    void close_channel(ChannelId id) override { rtc_.channel_stream(id); }

    bool has_bandwidth_estimator() const override {
        return const_cast<pelago::Rtc&>(rtc_).session().estimator.has_value();
    }
    // The desired bitrate is what the probe controller probes towards and
    // the pacer pads up to; the estimate slot's send target is the
    // estimator's own output and is never written from here.
    void set_desired_bitrate(double bps) override { rtc_.set_desired_bitrate(bps); }
    // The estimator itself is replaced, so its probe controller opens again
    // (3 and 6 times `bps`, under twice the desired bitrate) and its
    // acknowledged-rate history starts over; the slot keeps the last send
    // target until the new estimator's first timeout records its own.
    void new_bandwidth_estimator(double bps) override {
        auto& s = rtc_.session();
        if (!s.estimator) return;
        const auto target = s.estimator->send_target;
        s.estimator = pelago::EstimatorSlot{};
        s.estimator->start_bitrate = bps;
        s.estimator->send_target = target;
        if (s.bwe) s.bwe.emplace(bps, &pelago::session_send_target, s.send_settings.log_session);
    }
    std::optional<StreamQueue> stream_queue(const Mid&) const override {
        // The session keeps no pacer account of its queues yet: no snapshot,
        // which the guard reads as an empty queue.
        return std::nullopt;
    }

private:
    // The mid's writer with the playout delay asked of the viewer, if any.
    std::optional<pelago::Writer> media_writer(const Mid& mid, std::optional<PlayoutDelay> delay) {
        auto writer = rtc_.media_writer(mid);
        if (writer && delay) {
            pelago::ExtensionValues values;
            values.play_delay_min = pelago::MediaTime(delay->min_ms, 1000);
            values.play_delay_max = pelago::MediaTime(delay->max_ms, 1000);
            writer->extensions(std::move(values));
        }
        return writer;
    }
    const pelago::Media* find(const Mid& mid) {
        for (const auto& m : rtc_.session().medias) {
            if (m.mid == mid) return &m;
        }
        return nullptr;
    }

    pelago::Rtc& rtc_;
};

struct OwnedSession {
    pelago::Rtc rtc;
};

// The port that owns its session (the program's); the base is built first,
// so the session exists before the port refers to it.
class OwnedPelagoRtc final : private OwnedSession, public PelagoRtc {
public:
    explicit OwnedPelagoRtc(pelago::Rtc rtc) : OwnedSession{std::move(rtc)}, PelagoRtc(OwnedSession::rtc) {}
};

}  // namespace

std::expected<std::unique_ptr<PeerRtc>, RtcError> make_pelago_rtc(const pelago::RtcConfig& config,
                                                                  const base::Clock& clock,
                                                                  base::RandomSource& random) {
    auto rtc = pelago::Rtc::make(config, clock, random);
    if (!rtc) return std::unexpected(std::move(rtc.error()));
    return std::make_unique<OwnedPelagoRtc>(std::move(*rtc));
}

std::unique_ptr<PeerRtc> pelago_rtc_port(pelago::Rtc& rtc) { return std::make_unique<PelagoRtc>(rtc); }

}  // namespace halvern::transport::webrtc
