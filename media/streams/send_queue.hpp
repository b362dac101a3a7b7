#pragma once
// The packets of a send stream that wait for the pacer, oldest first, with
// the stream's queue-time accounting. Every step costs O(1) but stamping,
// which touches only the packets written since the last timer step.
//
// Invariants: `last_update` is unset exactly when `unsent_count` is 0 (then
// `unsent_size` and `queue_time` are 0 too), and the stamped packets form the
// front of the queue.
//
// The packets sit in a ring that doubles when full and keeps its length: a
// packet is too large for a deque to keep more than one in a block, which
// would allocate for every packet.

#include <cstdint>
#include <optional>
#include <vector>

#include "media/common/time.hpp"
#include "media/streams/rtp_packet.hpp"

namespace pelago::streams {

class SendQueue {
public:
    // Appends a packet unstamped; the accounting is not touched.
    void push(RtpPacket&& packet);

    // Stamps the packets written since the last call with `now` and counts
    // them in.
    void stamp(Instant now);

    // Brings `queue_time` up to `t` (a step back in time adds nothing).
    void update_timing(Instant t);

    // The head when it is stamped, else nothing: an unstamped head waits for
    // the next timer step even when the pacer names the queue.
    [[nodiscard]] const RtpPacket* head() const;

    // Removes and gives the stamped head, or nothing.
    std::optional<RtpPacket> next(Instant now);
    // The same, left where it was for the caller to move on: the packet is
    // the caller's until the next push, and is not copied once more.
    RtpPacket* pop(Instant now);

    // Drops every packet and the accounting.
    void clear();

    [[nodiscard]] bool empty() const { return count_ == 0; }
    [[nodiscard]] std::size_t size() const { return count_; }
    [[nodiscard]] std::uint64_t unsent_count() const { return unsent_count_; }
    [[nodiscard]] std::uint64_t unsent_size() const { return unsent_size_; }
    [[nodiscard]] Duration queue_time() const { return queue_time_; }
    [[nodiscard]] std::optional<Instant> last_update() const { return last_update_; }
    [[nodiscard]] std::optional<Instant> last_emitted() const { return last_emitted_; }

private:
    // The i-th packet from the oldest.
    [[nodiscard]] RtpPacket& at(std::size_t i) { return ring_[(head_ + i) & (ring_.size() - 1)]; }
    [[nodiscard]] const RtpPacket& at(std::size_t i) const { return ring_[(head_ + i) & (ring_.size() - 1)]; }
    void grow();

    // A power of two long (or empty); the live packets are `count_` from
    // `head_` on, the other slots hold moved-from packets.
    std::vector<RtpPacket> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::optional<Instant> last_update_;
    std::uint64_t unsent_count_ = 0;
    std::uint64_t unsent_size_ = 0;
    Duration queue_time_{};
    std::optional<Instant> last_emitted_;
};

}  // namespace pelago::streams
