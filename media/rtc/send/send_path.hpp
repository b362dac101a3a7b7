#pragma once
// The session's send path and the helpers its output and timeout steps use.
//
// `poll_packet` gives one protected datagram a call: queued RTCP first, then
// the one packet the pacer names (media, resend or padding), written with
// its header and extensions into the session's send buffer, numbered for
// transport-wide feedback and protected with SRTP.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/common/time.hpp"
#include "media/pacer/queue.hpp"
#include "media/rtc/send/send_state.hpp"

namespace pelago::rtc {

using Datagram = std::vector<std::uint8_t>;

[[nodiscard]] std::optional<Datagram> poll_packet(SendSession& s, Instant now);
// Keeps a sent datagram's room for a later packet (at most
// SendBuffer::kSpares are kept; the rest are freed).
void give_back_datagram(SendBuffer& buffer, Datagram&& sent);

// The queue states of every send stream and, while it is active, of the
// probe stream, with whether each may carry padding.
[[nodiscard]] std::vector<pacer::QueueState> collect_queue_states(SendSession& s, Instant now);
// The same into `states` (emptied first), which keeps its room.
void collect_queue_states(SendSession& s, Instant now, std::vector<pacer::QueueState>& states);

// The pacer's timer step over the collected states; its padding request is
// added to the stream it names (on the probe stream only while it is
// active).
void pacer_timer_step(SendSession& s, Instant now);

// The pacer's rates from the estimate: padding 50 kbps while a media may
// send, has a send stream and the path is not overused; pacing at least 1.1
// times the estimate. Nothing without an estimator or estimate, or with the
// pass-through pacer.
void update_pacer_rates(SendSession& s);

// Drops the feedback waiting to be sent and that just received, while the
// session has no path to send on.
void clear_feedback_queues(SendSession& s);

// The next statistics instant.
[[nodiscard]] std::optional<Instant> stats_due(std::optional<Instant> last, Duration interval);

enum class TimeoutReason : std::uint8_t {
    SenderReport,
    ReceiveSide,
    Pacer,
    Unstamped,
    Estimator,
    Feedback,
};
struct StreamTimeout {
    Instant at;
    TimeoutReason reason;
};

// The RTP side of the session's timeout. `receive_side`: the earliest of the
// receive streams', packetizers' and depacketizing buffers' own deadlines,
// which their owners compute.
[[nodiscard]] std::optional<StreamTimeout> next_stream_timeout(const SendSession& s, Instant now,
                                                               std::optional<StreamTimeout> receive_side);

// The data-channel side: nothing while the association is idle; otherwise
// its earliest armed timer and, while a channel entry is pending, 500 ms
// after its last step.
[[nodiscard]] std::optional<Instant> channel_next_timeout(bool idle, std::optional<Instant> armed,
                                                          bool entry_pending, Instant last_step);

}  // namespace pelago::rtc
