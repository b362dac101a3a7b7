#pragma once
// `Event`: what one session tells its owner, handed out one at a time by
// `Rtc::poll_output`. Twenty variants in this order: Connected,
// IceConnectionStateChange, MediaAdded, MediaData, MediaChanged, ChannelOpen,
// ChannelData, ChannelClose, ChannelBufferedAmountLow, PeerStats,
// MediaIngressStats, MediaEgressStats, EgressBitrateEstimate,
// KeyframeRequest, StreamPaused, SenderFeedback, RtpPacket,
// AppSpecificFeedback, Closed, RawPacket. Every payload is owned by the
// event; the raw-packet copy lives on the heap so that an event stays small.
//
// Every event has a text form for logs that names the variant and each
// field; bulk bytes show as their length. A data-channel message shows only
// its length: the viewer's keystrokes travel in them, passwords among them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "media/common/ids.hpp"
#include "media/common/media_time.hpp"
#include "media/common/time.hpp"
#include "media/ice/addr.hpp"
#include "media/ice/agent.hpp"
#include "media/ice/candidate.hpp"
#include "media/rtc/error.hpp"
#include "media/rtc/send/raw_packet.hpp"
#include "media/rtcp/packets.hpp"
#include "media/rtp/header.hpp"
#include "media/streams/rtp_packet.hpp"

namespace pelago {

using ChannelId = std::uint64_t;
using IceConnectionState = ice::IceConnectionState;
using Protocol = ice::Protocol;

// --- Statistics records ---------------------------------------------------

struct CandidateStats {
    ice::SocketAddr addr;
};

struct CandidatePairStats {
    Protocol protocol = Protocol::Udp;
    CandidateStats local;
    CandidateStats remote;
    std::optional<Duration> current_round_trip_time;
    Duration total_round_trip_time{};
    std::uint64_t responses_received = 0;
};

struct PeerStats {
    std::uint64_t peer_bytes_rx = 0;
    std::uint64_t peer_bytes_tx = 0;
    std::uint64_t bytes_rx = 0;
    std::uint64_t bytes_tx = 0;
    Instant timestamp{};
    std::optional<double> bwe_tx;
    std::optional<float> egress_loss_fraction;
    std::optional<float> ingress_loss_fraction;
    std::optional<Duration> rtt;
    std::optional<CandidatePairStats> selected_candidate_pair;
};

struct RemoteIngressStats {
    std::uint32_t jitter = 0;
    SeqNo maximum_sequence_number = 0;
    std::uint64_t packets_lost = 0;
};

struct RemoteEgressStats {
    std::uint64_t bytes = 0;
    std::uint64_t packets = 0;
};

struct MediaEgressStats {
    Mid mid;
    std::optional<Rid> rid;
    std::uint64_t bytes = 0;
    std::uint64_t packets = 0;
    std::uint64_t firs = 0;
    std::uint64_t plis = 0;
    std::uint64_t nacks = 0;
    std::optional<Duration> rtt;
    std::optional<float> loss;
    // The packets `loss` was counted over; 0 when it is absent.
    std::uint64_t loss_packets = 0;
    Instant timestamp{};
    std::optional<RemoteIngressStats> remote;
};

struct MediaIngressStats {
    Mid mid;
    std::optional<Rid> rid;
    std::uint64_t bytes = 0;
    std::uint64_t packets = 0;
    std::uint64_t firs = 0;
    std::uint64_t plis = 0;
    std::uint64_t nacks = 0;
    std::uint32_t jitter = 0;
    std::optional<Duration> rtt;
    std::optional<float> loss;
    Instant timestamp{};
    std::optional<RemoteEgressStats> remote;
};

// --- Packet and feedback records ------------------------------------------

struct SenderFeedback {
    Mid mid;
    std::optional<Rid> rid;
    Instant received_at{};
    rtcp::SenderInfo sender_info;
};

// One copy of a packet sent or received, for the raw-packet mirror: the
// send path's records, as the event carries them.
struct RawPacket {
    using RtcpTx = rtc::RtcpTx;
    using RtcpRx = rtc::RtcpRx;
    using RtpTx = rtc::RtpTx;
    using RtpRx = rtc::RtpRx;
    rtc::RawPacket value;
};

// --- Event payloads -------------------------------------------------------

// The media-level simulcast copy that `MediaAdded` carries.
struct SimulcastLayer {
    Rid rid;
    std::optional<std::vector<std::pair<std::string, std::string>>> attributes;
};
struct Simulcast {
    std::vector<SimulcastLayer> send;
    std::vector<SimulcastLayer> recv;
};

namespace event {

struct Connected {};
struct IceConnectionStateChange {
    IceConnectionState state;
};
struct MediaAdded {
    Mid mid;
    MediaKind kind = MediaKind::Video;
    Direction direction = Direction::SendRecv;
    std::optional<Simulcast> simulcast;
};
// One depacketized frame of a received stream.
struct MediaData {
    Mid mid;
    Pt pt = 0;
    std::optional<Rid> rid;
    MediaTime time;
    std::vector<std::uint8_t> data;
};
struct MediaChanged {
    Mid mid;
    Direction direction = Direction::SendRecv;
};
struct ChannelOpen {
    ChannelId id = 0;
    std::string label;
};
struct ChannelData {
    ChannelId id = 0;
    bool binary = false;
    std::vector<std::uint8_t> data;
};
struct ChannelClose {
    ChannelId id = 0;
};
struct ChannelBufferedAmountLow {
    ChannelId id = 0;
};
struct EgressBitrateEstimate {
    struct Twcc {
        double estimate = 0;  // bits per second
        bool can_probe = false;
    };
    struct Remb {
        double estimate = 0;
        Mid mid;
    };
    std::variant<Twcc, Remb> value;
};
struct KeyframeRequest {
    Mid mid;
    std::optional<Rid> rid;
    KeyframeRequestKind kind = KeyframeRequestKind::Pli;
};
struct StreamPaused {
    Ssrc ssrc = 0;
    Mid mid;
    std::optional<Rid> rid;
    bool paused = false;
};
struct RtpPacket {
    streams::RtpPacket packet;
};
struct AppSpecificFeedback {
    rtcp::AppSpecificFeedback feedback;
};
struct Closed {};
struct Raw {
    std::unique_ptr<RawPacket> packet;
};

}  // namespace event

using Event = std::variant<event::Connected, event::IceConnectionStateChange, event::MediaAdded, event::MediaData,
                           event::MediaChanged, event::ChannelOpen, event::ChannelData, event::ChannelClose,
                           event::ChannelBufferedAmountLow, PeerStats, MediaIngressStats, MediaEgressStats,
                           event::EgressBitrateEstimate, event::KeyframeRequest, event::StreamPaused, SenderFeedback,
                           event::RtpPacket, event::AppSpecificFeedback, event::Closed, event::Raw>;

// The text form ("ChannelData { id: 1, binary: false, data: len 5 }").
[[nodiscard]] std::string to_string(const Event& event);
[[nodiscard]] std::string to_string(const RawPacket& packet);
// Whether `poll_output` logs the event at TRACE (the per-packet and
// per-message ones) rather than DEBUG.
[[nodiscard]] bool logs_at_trace(const Event& event);

}  // namespace pelago
