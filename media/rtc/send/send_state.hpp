#pragma once
// The session state that the send path and RTCP handling read and write,
// passed as one record of references to the session's own members: the
// functions here keep no copy of anything.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log/rate_limit.hpp"
#include "media/bwe/send_side_estimator.hpp"
#include "media/common/ids.hpp"
#include "media/common/time.hpp"
#include "media/pacer/pacer.hpp"
#include "media/rtc/send/media_view.hpp"
#include "media/rtc/send/raw_packet.hpp"
#include "media/rtc/send/rx_sink.hpp"
#include "media/rtcp/packets.hpp"
#include "media/rtcp/twcc/send_register.hpp"
#include "media/rtp/time_base.hpp"
#include "media/srtp/context.hpp"
#include "media/streams/stream_tx.hpp"

namespace pelago::rtc {

using StreamTxMap = std::map<Ssrc, streams::StreamTx>;

// The internal padding and probe stream (SSRC 0, mid "~]probe") and the
// media and payload type it is bound to while probing.
struct ProbeStream {
    streams::StreamTx stream;
    bool active = false;
    std::optional<std::pair<Mid, Pt>> bound;
};

// One remote source that sent an XR RRTR block: when it arrived and the
// middle 32 bits of its NTP time, for the DLRR answer.
struct RrtrEntry {
    Ssrc ssrc = 0;
    Instant arrived{};
    std::uint32_t ntp_middle = 0;
};
using RrtrRegister = std::deque<RrtrEntry>;
inline constexpr std::size_t kMaxRrtrEntries = 300;

// What the send path reuses from packet to packet.
struct SendBuffer {
    // The largest protected RTP packet the path builds.
    static constexpr std::size_t kSize = 2000;
    // The header and extensions are written here first: no header the map
    // can produce outgrows it, so the room check comes before any copy.
    std::array<std::uint8_t, 12 + 60 + 4 + 16 * (2 + 255) + 4> header{};
    halvern::log::RateLimit too_large_log{std::chrono::seconds(10)};
    // Datagrams the owner handed back once sent: a packet is built in one
    // of these instead of a new allocation. At most kSpares are kept.
    static constexpr std::size_t kSpares = 64;
    std::vector<std::vector<std::uint8_t>> spares;
    // The queue states of the pacer's timer step, refilled each step.
    std::vector<pacer::QueueState> queue_states;
};

struct SendSettings {
    std::size_t mtu = 1150;
    bool warn_above_mtu = true;
    // RTP mode: no media is sent, only RTCP.
    bool media_path_off = false;
    Duration audio_report_interval = std::chrono::seconds(5);
    Duration video_report_interval = std::chrono::seconds(1);
    std::string log_session;
};

// Refuses an MTU that the send buffer cannot carry, or that leaves no room
// for an RTCP compound.
[[nodiscard]] std::expected<void, std::string> check_send_settings(const SendSettings& settings);

struct SendSession {
    const SendSettings& settings;
    std::optional<srtp::SrtpContext>& srtp_tx;
    std::optional<srtp::SrtpContext>& srtp_rx;
    std::deque<rtcp::Rtcp>& outgoing_rtcp;
    std::deque<rtcp::Rtcp>& incoming_rtcp;
    // Present when the session mirrors raw packets.
    std::optional<std::deque<RawPacket>>& raw_packets;
    StreamTxMap& streams_tx;
    ProbeStream& probe;
    RxFeedbackSink& streams_rx;
    RrtrRegister& rrtr_register;
    std::optional<rtcp::AppSpecificFeedback>& app_feedback;
    rtcp::TwccSendRegister& twcc_tx;
    std::uint64_t& twcc_next_seq;
    std::optional<bwe::SendSideEstimator>& bwe;
    pacer::Pacer& pacer;
    const SendMedias& medias;
    const BeginningOfTime& time_base;
    std::uint64_t& media_bytes_sent;
    SendBuffer& send_buffer;
};

}  // namespace pelago::rtc
