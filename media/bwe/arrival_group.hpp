#pragma once
// Acknowledged packets and the arrival groups the delay detector compares.
//
// A group holds the packets sent within 5 ms of its first one; a packet that
// reaches the receiver in a burst right behind the group (arriving sooner
// after the group's last packet than it was sent after it, within 5 ms, and
// less than 100 ms after the group's first) joins it whatever its send time,
// since the queue released them together.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/common/ids.hpp"
#include "media/common/time.hpp"

namespace pelago::bwe {

struct AckedPacket {
    SeqNo seq_no = 0;
    std::uint64_t size = 0;
    Instant local_send_time;
    Instant remote_recv_time;  // the remote side's clock
    Instant local_recv_time;   // when the feedback reporting it arrived
};

// Orders by remote receive time, then local send time, then sequence number.
void sort_acked_packets(std::span<AckedPacket> packets);

enum class GroupOffer : std::uint8_t { Added, Skipped, NewGroup };

class ArrivalGroup {
public:
    static constexpr Duration kSendSpan = std::chrono::milliseconds(5);
    static constexpr Duration kBurstArrival = std::chrono::milliseconds(5);
    static constexpr Duration kBurstMaxSpan = std::chrono::milliseconds(100);

    // Adds the packet, skips it (sent before the group's first packet), or
    // says it starts a new group (then it is not added).
    GroupOffer offer(const AckedPacket& packet);

    [[nodiscard]] bool empty() const { return !first_local_send_time; }

    std::optional<Instant> first_local_send_time;
    std::optional<SeqNo> first_seq_no;
    std::optional<Instant> first_remote_recv_time;
    Instant last_local_send_time;
    Instant last_remote_recv_time;
    SeqNo highest_seq_no = 0;
    std::uint64_t count = 0;

private:
    void add(const AckedPacket& packet);
};

}  // namespace pelago::bwe
