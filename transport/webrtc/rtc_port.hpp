#pragma once
// The peer's one way into its media-stack session: the calls the peer
// makes of pelago's `Rtc`, and nothing more. The peer task alone calls it,
// one call at a time; `pelago_rtc` gives the real session behind it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/random.hpp"
#include "base/time.hpp"
#include "media/common/media_time.hpp"
#include "media/format/payload_params.hpp"
#include "media/ice/agent.hpp"
#include "media/ice/candidate.hpp"
#include "media/rtc/error.hpp"
#include "media/rtc/event.hpp"
#include "media/rtc/rtc.hpp"
#include "media/rtp/extension.hpp"
#include "media/sdp/model.hpp"

namespace halvern::transport::webrtc {

using pelago::ChannelId;
using pelago::Mid;
using pelago::Pt;
using pelago::RtcError;

// How a channel delivers, as the stack holds it.
struct ChannelSettings {
    std::uint16_t stream = 0;
    bool ordered = true;
    std::uint8_t reliability = 0;  // 0 reliable, 1 limited by lifetime, 2 limited by retransmissions
    std::uint16_t value = 0;
};

// The playout delay asked of the viewer, at 1,000 Hz.
struct PlayoutDelay {
    std::uint32_t min_ms = 0;
    std::uint32_t max_ms = 0;
};

// The pacer's last account of a send stream's queue.
struct StreamQueue {
    base::Instant taken;
    std::optional<base::Instant> oldest_unsent;
    std::uint64_t queued_bytes = 0;
};

// One m-line of the session as negotiation left it: its mid and the header
// extensions mapped on it.
struct MediaLine {
    Mid mid;
    pelago::ExtensionMap extensions;
};

class PeerRtc {
public:
    virtual ~PeerRtc() = default;

    // Candidates and negotiation.
    virtual std::optional<pelago::ice::Candidate> offer_local_candidate(pelago::ice::Candidate c) = 0;
    virtual void add_remote_ice_candidate(pelago::ice::Candidate c) = 0;
    virtual bool invalidate_remote_candidate(const pelago::ice::Candidate& c) = 0;
    [[nodiscard]] virtual std::expected<pelago::sdp::SdpAnswer, RtcError> accept_offer(pelago::sdp::SdpOffer offer) = 0;
    [[nodiscard]] virtual std::optional<pelago::ice::IceCreds> remote_ice_credentials() const = 0;

    // Driving the session.
    [[nodiscard]] virtual std::expected<void, RtcError> handle_input(const pelago::Input& input) = 0;
    [[nodiscard]] virtual std::expected<pelago::Output, RtcError> poll_output() = 0;
    // A sent datagram's bytes, for the session to build a later one in.
    virtual void give_back(std::vector<std::uint8_t>&& /*sent*/) {}
    [[nodiscard]] virtual bool alive() const = 0;
    // From now on the session hands out nothing but a far-away timeout.
    virtual void clear_alive() = 0;
    // The close the viewer learns of from the transport itself (the SCTP
    // association shut down, then the DTLS close alert); the session stays
    // alive until it is done. A session without one closes at once.
    [[nodiscard]] virtual std::expected<void, RtcError> close_told() {
        clear_alive();
        return {};
    }
    // The rest of that close at once: an association still there aborted.
    virtual void close_told_now() { clear_alive(); }

    // Media.
    [[nodiscard]] virtual bool has_media_writer(const Mid& mid) = 0;
    [[nodiscard]] virtual std::expected<void, RtcError> write_media(const Mid& mid, Pt pt, base::Instant wallclock,
                                                                   pelago::MediaTime rtp_time,
                                                                   std::optional<PlayoutDelay> delay,
                                                                   std::span<const std::uint8_t> data) = 0;
    // The same for a frame whose buffer is handed over: a session that can
    // keep it packetizes from it instead of a copy.
    [[nodiscard]] virtual std::expected<void, RtcError> write_media_buffer(const Mid& mid, Pt pt,
                                                                          base::Instant wallclock,
                                                                          pelago::MediaTime rtp_time,
                                                                          std::optional<PlayoutDelay> delay,
                                                                          std::vector<std::uint8_t>&& data) {
        return write_media(mid, pt, wallclock, rtp_time, delay, std::span<const std::uint8_t>(data));
    }
    // The session's payload parameters that the mid's m-line lists, in the
    // session's order, into `out` (cleared first; its room is reused).
    virtual void payload_params(const Mid& mid, std::vector<pelago::PayloadParams>& out) = 0;
    // The RTX SSRC of the mid's send stream.
    [[nodiscard]] virtual std::optional<std::uint32_t> media_rtx_ssrc(const Mid& mid) const = 0;
    [[nodiscard]] virtual std::optional<std::uint8_t> extension_id(const Mid& mid, pelago::ExtensionKind kind) const = 0;
    // The session's m-lines, in order.
    [[nodiscard]] virtual std::vector<MediaLine> media_lines() const = 0;

    // Data channels.
    [[nodiscard]] virtual std::optional<ChannelSettings> get_channel(ChannelId id) = 0;
    [[nodiscard]] virtual std::size_t buffered_amount(std::uint16_t stream) const = 0;
    // True written; false no room now (nothing taken).
    [[nodiscard]] virtual std::expected<bool, RtcError> write_channel(std::uint16_t stream, std::string_view text) = 0;
    virtual void close_channel(ChannelId id) = 0;

    // Bandwidth estimation and pacing.
    [[nodiscard]] virtual bool has_bandwidth_estimator() const = 0;
    // Sets the desired bitrate and recomputes the pacer's rates.
    virtual void set_desired_bitrate(double bps) = 0;
    // A fresh estimator at `bps`.
    virtual void new_bandwidth_estimator(double bps) = 0;
    [[nodiscard]] virtual std::optional<StreamQueue> stream_queue(const Mid& mid) const = 0;
};

// The real session, built from `config` (`Rtc::make`). `clock` and `random`
// must outlive it.
[[nodiscard]] std::expected<std::unique_ptr<PeerRtc>, RtcError> make_pelago_rtc(const pelago::RtcConfig& config,
                                                                                const base::Clock& clock,
                                                                                base::RandomSource& random);
// The port over a session that someone else owns and that outlives the port
// (a test drives that session on the simulated network).
[[nodiscard]] std::unique_ptr<PeerRtc> pelago_rtc_port(pelago::Rtc& rtc);

}  // namespace halvern::transport::webrtc
