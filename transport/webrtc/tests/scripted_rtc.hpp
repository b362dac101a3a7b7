#pragma once
// A session of the peer's narrow interface that follows a script, for what
// the real stack cannot be made to do on demand (tests and benchmarks).

#include <chrono>
#include <algorithm>
#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <optional>
#include <vector>

#include "base/runtime/timers.hpp"
#include "transport/webrtc/rtc_port.hpp"

namespace halvern::transport::webrtc::test {

using pelago::ice::SocketAddr;

// A session that sends one datagram per drive, its timeout always due,
// until it has been fed `busy_for` timeouts; then it idles (an hour away,
// or due at once with nothing to send when `idle_due`). It fails the
// first received datagram (or every timeout) when asked to, and keeps data
// channels and an estimator as scripted.
class ScriptedRtc final : public PeerRtc {
public:
    ScriptedRtc(base::rt::Timers& timers, SocketAddr from, SocketAddr to)
        : timers_(timers), local(from), remote(to) {}

    std::size_t busy_for = 40;
    std::size_t timeouts = 0;
    bool idle_due = false;
    bool fail_datagrams = false;
    bool fail_timeouts = false;
    bool alive_ = true;

    // Remote candidates the session holds, and those it was asked to drop.
    std::vector<SocketAddr> holds;
    std::vector<SocketAddr> invalidated;
    // Offers: the viewer's credentials after each accepted one.
    std::size_t offers = 0;
    bool refuse_offers = false;
    std::optional<pelago::ice::IceCreds> remote_creds;
    std::deque<pelago::ice::IceCreds> creds_on_accept;
    // Data channels: the open ones, each stream's buffered amount (grown by
    // every write taken), and what each next write answers (written when
    // the script is empty).
    std::map<ChannelId, ChannelSettings> channels;
    std::map<std::uint16_t, std::size_t> buffered;
    std::deque<std::expected<bool, RtcError>> write_script;
    std::vector<std::pair<std::uint16_t, std::string>> written;
    std::vector<ChannelId> closed;
    // The estimator: every desired bitrate handed, and every new one.
    bool estimator = false;
    std::vector<double> desired;
    std::vector<double> estimators;
    // Media: whether the session writes, the payload parameters the video
    // m-line lists, its send stream's RTX SSRC and the session's m-lines.
    bool media_writer = false;
    std::vector<pelago::PayloadParams> params;
    std::optional<std::uint32_t> rtx_ssrc;
    std::vector<MediaLine> lines;

    std::optional<pelago::ice::Candidate> offer_local_candidate(pelago::ice::Candidate c) override { return c; }
    void add_remote_ice_candidate(pelago::ice::Candidate) override {}
    bool invalidate_remote_candidate(const pelago::ice::Candidate& c) override {
        invalidated.push_back(c.addr);
        return std::find(holds.begin(), holds.end(), c.addr) != holds.end();
    }
    std::expected<pelago::sdp::SdpAnswer, RtcError> accept_offer(pelago::sdp::SdpOffer offer) override {
        ++offers;
        if (refuse_offers) return std::unexpected(RtcError::remote_sdp("refused by the script"));
        if (!creds_on_accept.empty()) {
            remote_creds = creds_on_accept.front();
            creds_on_accept.pop_front();
        }
        return pelago::sdp::SdpAnswer{std::move(offer.description)};
    }
    std::optional<pelago::ice::IceCreds> remote_ice_credentials() const override { return remote_creds; }
    std::expected<void, RtcError> handle_input(const pelago::Input& input) override {
        if (std::holds_alternative<pelago::Timeout>(input)) {
            ++timeouts;
            if (fail_timeouts) return std::unexpected(RtcError::plain(RtcError::Kind::WriteWithoutPoll));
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
        return pelago::Output{pelago::Timeout{timeouts < busy_for || idle_due ? now : now + std::chrono::hours(1)}};
    }
    bool alive() const override { return alive_; }
    void clear_alive() override { alive_ = false; }
    bool has_media_writer(const Mid&) override { return media_writer; }
    std::expected<void, RtcError> write_media(const Mid&, Pt, base::Instant, pelago::MediaTime,
                                              std::optional<PlayoutDelay>, std::span<const std::uint8_t>) override {
        return {};
    }
    void payload_params(const Mid&, std::vector<pelago::PayloadParams>& out) override { out = params; }
    std::optional<std::uint32_t> media_rtx_ssrc(const Mid&) const override { return rtx_ssrc; }
    std::optional<std::uint8_t> extension_id(const Mid& mid, pelago::ExtensionKind kind) const override {
        for (const auto& l : lines) {
            if (l.mid == mid) return l.extensions.id_of(pelago::Extension(kind));
        }
        return std::nullopt;
    }
    std::vector<MediaLine> media_lines() const override { return lines; }
    std::optional<ChannelSettings> get_channel(ChannelId id) override {
        auto it = channels.find(id);
        if (it == channels.end()) return std::nullopt;
        return it->second;
    }
    std::size_t buffered_amount(std::uint16_t stream) const override {
        auto it = buffered.find(stream);
        return it == buffered.end() ? 0 : it->second;
    }
    std::expected<bool, RtcError> write_channel(std::uint16_t stream, std::string_view text) override {
        std::expected<bool, RtcError> answer = true;
        if (!write_script.empty()) {
            answer = std::move(write_script.front());
            write_script.pop_front();
        }
        if (answer && *answer) {
            written.emplace_back(stream, std::string(text));
            buffered[stream] += text.size();
        }
        return answer;
    }
    void close_channel(ChannelId id) override {
        closed.push_back(id);
        channels.erase(id);
    }
    bool has_bandwidth_estimator() const override { return estimator; }
    void set_desired_bitrate(double bps) override { desired.push_back(bps); }
    void new_bandwidth_estimator(double bps) override { estimators.push_back(bps); }
    std::optional<StreamQueue> stream_queue(const Mid&) const override { return std::nullopt; }

private:
    base::rt::Timers& timers_;
    SocketAddr local;
    SocketAddr remote;
    bool transmit_ = true;
};

}  // namespace halvern::transport::webrtc::test
