#pragma once
// How a send stream presents itself to the pacer: its id (the stream's mid
// and rid) and what it has waiting at a timer step.

#include <cstdint>
#include <optional>

#include "media/common/ids.hpp"
#include "media/common/time.hpp"

namespace pelago::pacer {

struct QueueId {
    Mid mid;
    std::optional<Rid> rid;
    friend bool operator==(const QueueId&, const QueueId&) = default;
};

// The mid of the session's internal padding and probe stream: "~]probe" and
// nine zero bytes. No mid read from SDP can equal it ('~' and ']' become '_').
[[nodiscard]] inline Mid probe_mid() {
    return Mid(AsciiId<16>::from_bytes({'~', ']', 'p', 'r', 'o', 'b', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}
[[nodiscard]] inline QueueId probe_queue_id() { return QueueId{probe_mid(), std::nullopt}; }

struct QueueState {
    QueueId id;
    Instant snapshot_time{};
    // Sum of the waiting times of everything the stream has to send.
    Duration total_queue_time{};
    std::optional<Instant> last_emitted;
    std::optional<Instant> oldest_unsent;
    std::uint64_t size = 0;
    std::uint32_t packet_count = 0;
    // 0: media or resends wait; 1: only padding is owed; 2: nothing waits.
    std::uint8_t priority = 2;
    bool unpaced = true;
    bool use_for_padding = false;

    [[nodiscard]] bool has_waiting() const { return packet_count > 0; }
};

// Padding the pacer wants put on one queue.
struct PaddingRequest {
    QueueId queue;
    std::uint64_t bytes = 0;
    friend bool operator==(const PaddingRequest&, const PaddingRequest&) = default;
};

}  // namespace pelago::pacer
