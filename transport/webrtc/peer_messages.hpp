#pragma once
// What a running peer says to the rest of its session (`PeerEvent`, to the
// session's input-event task) and what steers it (`PeerControl`, from the
// session's tasks), with the small types they carry. The variant orders are
// part of the types.
//
// The event channel holds 64 events and has one sender, the peer task: its
// sends wait for room (the whole task stalls while the reader is behind),
// except the frame path's keyframe request, which is offered without
// waiting. A send to a reader that has gone drops the event with the
// sender's log line and the peer goes on. The control channel holds 16
// messages; most senders only offer theirs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/runtime/channel.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/task.hpp"
#include "transport/playout/viewer_report.hpp"

namespace halvern::transport::webrtc {

// How a peer ended. "Closed", "ViewerClosed", … as a debug print shows them.
enum class PeerEnd : std::uint8_t { Closed, ViewerClosed, RtcClosed, IceTimeout, RestartFailed, Error };
[[nodiscard]] std::string_view peer_end_name(PeerEnd end);
// "peer_closed", "ice_timeout", "ice_restart_failed" or "peer_error".
[[nodiscard]] std::string_view peer_end_word(PeerEnd end);
// Whether the viewer ended it itself.
[[nodiscard]] constexpr bool by_viewer(PeerEnd end) { return end == PeerEnd::ViewerClosed; }

// Why the encoder should make a keyframe: "viewer", "chain_broken",
// "path_restored", "pair_moved", "viewer_heard_again".
enum class KeyframeBy : std::uint8_t { Viewer, ChainBroken, PathRestored, PairMoved, ViewerHeardAgain };
[[nodiscard]] std::string_view keyframe_by_word(KeyframeBy by);

namespace event {
struct Connected {};
struct PeerEnded {
    PeerEnd end;
};
struct IceLost {};
// One message of the "input" or the "cursor" channel, unchanged, and
// whether it came as a binary message (the input contract takes text).
struct InputData {
    std::vector<std::uint8_t> data;
    bool binary = false;
};
struct InputOpen {};
struct InputClosed {};
struct KeyframeRequest {
    KeyframeBy by;
};
struct BandwidthEstimate {
    std::uint32_t kbps = 0;
};
struct EgressStats {
    std::optional<std::uint32_t> rtt_ms;
    std::optional<float> loss;  // fraction, 0 to 1
    std::uint64_t plis = 0;
    std::uint64_t nacks = 0;
    std::uint64_t firs = 0;
    // The packets `loss` was counted over; 0 when it is absent.
    std::uint64_t loss_packets = 0;
};
// In the form of the signalling "ice" message's candidate object.
struct LocalCandidate {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::string> username_fragment;
    std::optional<std::uint16_t> sdp_mline_index;
};
// The answer to a re-offer, for the orchestrator to relay.
struct Answer {
    std::string sdp;
};
}  // namespace event

using PeerEvent = std::variant<event::Connected, event::PeerEnded, event::IceLost, event::InputData, event::InputOpen,
                               event::InputClosed, event::KeyframeRequest, event::BandwidthEstimate,
                               event::EgressStats, event::LocalCandidate, event::Answer>;

namespace control {
struct SetBitrate {
    std::uint32_t kbps = 0;
    friend bool operator==(const SetBitrate&, const SetBitrate&) = default;
};
// Restart pelago's estimator on arrival.
struct Reanchor {
    std::uint32_t kbps = 0;
    friend bool operator==(const Reanchor&, const Reanchor&) = default;
};
// The same with its opening probes held to the cap.
struct ReanchorCapped {
    std::uint32_t kbps = 0;
    std::uint32_t cap_kbps = 0;
    friend bool operator==(const ReanchorCapped&, const ReanchorCapped&) = default;
};
// Restart right before the next video frame.
struct ReanchorBeforeFrame {
    std::uint32_t kbps = 0;
    friend bool operator==(const ReanchorBeforeFrame&, const ReanchorBeforeFrame&) = default;
};
// One agent message for the cursor channel (a heartbeat).
struct CursorMessage {
    std::string message;
    friend bool operator==(const CursorMessage&, const CursorMessage&) = default;
};
struct HostCursorReport {
    std::string report;
    friend bool operator==(const HostCursorReport&, const HostCursorReport&) = default;
};
struct ViewerVisibility {
    bool hidden = false;
    friend bool operator==(const ViewerVisibility&, const ViewerVisibility&) = default;
};
struct Reliable {
    std::vector<std::string> messages;
    friend bool operator==(const Reliable&, const Reliable&) = default;
};
struct ReliableWithReceipt {
    std::string message;
    base::rt::OneshotSender<bool> receipt;
    // The same message; who waits for the receipt does not count.
    friend bool operator==(const ReliableWithReceipt& a, const ReliableWithReceipt& b) { return a.message == b.message; }
};
struct RevocableReliable {
    std::vector<std::string> messages;
    friend bool operator==(const RevocableReliable&, const RevocableReliable&) = default;
};
struct RevokeReliable {
    friend bool operator==(const RevokeReliable&, const RevokeReliable&) = default;
};
using ViewerReport = playout::ViewerReport;
}  // namespace control

using PeerControl = std::variant<control::SetBitrate, control::Reanchor, control::ReanchorCapped,
                                 control::ReanchorBeforeFrame, control::CursorMessage, control::HostCursorReport,
                                 control::ViewerVisibility, control::Reliable, control::ReliableWithReceipt,
                                 control::RevocableReliable, control::RevokeReliable, control::ViewerReport>;

inline constexpr std::size_t kPeerEventCapacity = 64;
inline constexpr std::size_t kPeerControlCapacity = 16;

// The event variant's name, for log lines ("Connected", "KeyframeRequest", …).
[[nodiscard]] std::string_view peer_event_name(const PeerEvent& event);

// Sends `event`, waiting for room. When the reader has gone the event is
// dropped with one debug line (`dropped_line`, field `event`) and false
// comes back; the peer goes on.
[[nodiscard]] base::rt::Awaitable<bool> send_peer_event(base::rt::Sender<PeerEvent>& events, PeerEvent event,
                                                        std::string_view dropped_line);

enum class Offered : std::uint8_t { Sent, Full, Gone };
// The one send that never waits: the frame path's keyframe request.
[[nodiscard]] Offered offer_peer_event(base::rt::Sender<PeerEvent>& events, PeerEvent event);

}  // namespace halvern::transport::webrtc
