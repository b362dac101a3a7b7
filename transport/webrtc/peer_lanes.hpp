#pragma once
// The peer's two writers on the viewer's data channels. On "input": a queue
// of reliable texts (clipboard, key status) written in order while the
// channel's stream has room, bounded by bytes. On "cursor": the lane of
// heartbeats and cursor reports, which stalls while an out-of-reach viewer
// stops acknowledging (holding the newest of each kind and making the
// reliable queue wait, so the association keeps room for the moment the
// viewer is back) and kicks one held message out when it is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/webrtc/peer_state.hpp"

namespace halvern::transport::webrtc {

inline constexpr std::uint64_t kReliableQueueMaxBytes = 524'288;
inline constexpr std::size_t kReliableBufferedMax = 16'383;
inline constexpr base::Duration kStallAfter = std::chrono::milliseconds(800);

// Queues a batch whole or drops it whole; true when it was queued and the
// input channel is still open after the flush that follows.
bool queue_reliable(PeerState& peer, std::vector<std::string> messages, bool revocable);
void flush_reliable(PeerState& peer);
void revoke_reliable(PeerState& peer);

// With a message: write it, or hold it while stalled. Without: only
// re-evaluate the lane (a stall begins or ends, a due kick goes).
void send_cursor_message(PeerState& peer, std::optional<LaneMessage> message);
void send_host_cursor_report(PeerState& peer, std::string text);
// Each given flag replaces the gate's; `from` names the caller.
void set_viewer_reach(PeerState& peer, std::optional<bool> path_lost, std::optional<bool> page_hidden,
                      std::string_view from);
void arm_cursor_kick(PeerState& peer, std::string_view why);
void drop_cursor_stall(PeerState& peer, std::string_view why);

// "reachable", "path_lost", "page_hidden" or "path_lost+page_hidden".
[[nodiscard]] std::string_view gate_text(bool path_lost, bool page_hidden);
// The least time between a kick and the next, by kicks already made.
[[nodiscard]] base::Duration kick_gap(std::uint32_t kicks);

}  // namespace halvern::transport::webrtc
