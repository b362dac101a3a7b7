#pragma once
// A session of the peer's narrow interface that follows a script, for what
// the real stack cannot be made to do on demand (tests and benchmarks).

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "base/runtime/timers.hpp"
#include "transport/webrtc/rtc_port.hpp"

namespace halvern::transport::webrtc::test {

using pelago::ice::SocketAddr;

// A session that sends one datagram per drive, its timeout always due,
// until it has been fed `busy_for` timeouts; then it idles. It fails the
// first received datagram when asked to.
class ScriptedRtc final : public PeerRtc {
public:
    ScriptedRtc(base::rt::Timers& timers, SocketAddr from, SocketAddr to)
        : timers_(timers), local(from), remote(to) {}

    std::size_t busy_for = 40;
    std::size_t timeouts = 0;
    bool fail_datagrams = false;
    bool alive_ = true;

    std::optional<pelago::ice::Candidate> offer_local_candidate(pelago::ice::Candidate c) override { return c; }
    void add_remote_ice_candidate(pelago::ice::Candidate) override {}
    bool invalidate_remote_candidate(const pelago::ice::Candidate&) override { return false; }
    std::expected<pelago::sdp::SdpAnswer, RtcError> accept_offer(pelago::sdp::SdpOffer offer) override {
        return pelago::sdp::SdpAnswer{std::move(offer.description)};
    }
    std::optional<pelago::ice::IceCreds> remote_ice_credentials() const override { return std::nullopt; }
    std::expected<void, RtcError> handle_input(const pelago::Input& input) override {
        if (std::holds_alternative<pelago::Timeout>(input)) {
            ++timeouts;
            transmit_ = timeouts < busy_for;
            return {};
        }
        if (fail_datagrams) return std::unexpected(RtcError::plain(RtcError::Kind::WriteWithoutPoll));
        return {};
    }
    std::expected<pelago::Output, RtcError> poll_output() override {
        if (!alive_) return pelago::Output{pelago::Timeout{pelago::not_happening()}};
        if (transmit_) {
            transmit_ = false;
            return pelago::Output{pelago::Transmit{pelago::Protocol::Udp, local, remote,
                                                   std::vector<std::uint8_t>{0, 1}}};
        }
        const base::Instant now = timers_.now();
        return pelago::Output{pelago::Timeout{timeouts < busy_for ? now : now + std::chrono::hours(1)}};
    }
    bool alive() const override { return alive_; }
    void clear_alive() override { alive_ = false; }
    bool has_media_writer(const Mid&) override { return false; }
    std::expected<void, RtcError> write_media(const Mid&, Pt, base::Instant, pelago::MediaTime,
                                              std::optional<PlayoutDelay>, std::span<const std::uint8_t>) override {
        return {};
    }
    void payload_params(const Mid&, std::vector<pelago::PayloadParams>& out) override { out.clear(); }
    std::optional<std::uint32_t> media_rtx_ssrc(const Mid&) const override { return std::nullopt; }
    std::optional<std::uint8_t> extension_id(const Mid&, pelago::ExtensionKind) const override { return std::nullopt; }
    std::optional<ChannelSettings> get_channel(ChannelId) override { return std::nullopt; }
    std::size_t buffered_amount(std::uint16_t) const override { return 0; }
    std::expected<bool, RtcError> write_channel(std::uint16_t, std::string_view) override { return false; }
    void close_channel(ChannelId) override {}
    bool has_bandwidth_estimator() const override { return false; }
    void set_desired_bitrate(double) override {}
    void new_bandwidth_estimator(double) override {}
    std::optional<StreamQueue> stream_queue(const Mid&) const override { return std::nullopt; }

private:
    base::rt::Timers& timers_;
    SocketAddr local;
    SocketAddr remote;
    bool transmit_ = true;
};

}  // namespace halvern::transport::webrtc::test
