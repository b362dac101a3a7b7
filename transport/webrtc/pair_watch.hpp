#pragma once
// Two checks of the peer loop's housekeeping, both on the datagram table.
// The send-pair watch: pelago keeps sending to the pair it chose even when
// our checks on it go unanswered while the viewer talks, nominates and
// answers on another; the watch takes the dead remote (and any other dead
// one the viewer once nominated) from pelago's ICE agent so it moves to a
// pair the viewer nominated, and otherwise says, once per change, why it
// holds. The DTLS stall report: ICE up and DTLS not 3 s later, a warning
// with its verdict and evidence, then a debug line every 5 s.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/runtime/task.hpp"
#include "transport/webrtc/peer_state.hpp"

namespace halvern::transport::webrtc {

enum class SendPairHold : std::uint8_t {
    SendPathAnswers = 0,
    Moving = 1,
    SendPathUncounted = 2,
    NoViewerData = 3,
    ViewerOnSendPath = 4,
    ViewerOnWithdrawnPath = 5,
    ViewerPathUncounted = 6,
    ViewerPathNotNominated = 7,
    ViewerPathNotAnswering = 8,
};
[[nodiscard]] std::string_view hold_word(SendPairHold hold);

inline constexpr base::Duration kPairWatchEvery = std::chrono::milliseconds(250);
inline constexpr base::Duration kDeadAfterConnected = std::chrono::seconds(3);
inline constexpr base::Duration kDeadAfterHandshake = std::chrono::milliseconds(1500);
inline constexpr std::uint32_t kDeadAfterChecks = 3;
inline constexpr base::Duration kViewerReplyFresh = std::chrono::seconds(5);
inline constexpr base::Duration kDtlsStallFirst = std::chrono::seconds(3);
inline constexpr base::Duration kDtlsStallRepeat = std::chrono::seconds(5);

[[nodiscard]] bool path_is_dead(const PathTrafficEntry& entry, base::Instant now, base::Duration dead_after);
[[nodiscard]] std::vector<SocketAddr> also_dead_remotes(const std::vector<PathTrafficEntry>& entries,
                                                        const SocketAddr& send, const std::optional<SocketAddr>& viewer,
                                                        const std::vector<SocketAddr>& withdrawn, base::Instant now,
                                                        base::Duration dead_after);

// One run when due; the stack's error after a move ends the loop.
[[nodiscard]] base::rt::Awaitable<std::expected<void, RtcError>> watch_send_pair(PeerState& peer,
                                                                                PeerChannels& channels,
                                                                                base::Instant now);
void report_dtls_stall(PeerState& peer, base::Instant now);
// When the loop must look again: the next stall report, the watch's next run.
[[nodiscard]] std::optional<base::Instant> next_dtls_stall_check(const PeerState& peer);
[[nodiscard]] std::optional<base::Instant> next_pair_watch(const PeerState& peer);

}  // namespace halvern::transport::webrtc
