/*
 * Collects acknowledged packets into groups that can be compared by send and arrival time. A
 * caller sorts the packets, then offers them one by one; a group takes a packet, skips it or asks
 * for a new group, and add moves the group's first and last marks. NewGroup leaves the packet out,
 * so the caller still holds it and has to offer it to the next group.
 */
#include "media/bwe/arrival_group.hpp"

#include <algorithm>
#include <tuple>

namespace pelago::bwe {

namespace {

// Send time and sequence number break ties, so packets with the same arrival time still sort in a
// fixed order.
bool acked_before(const AckedPacket& a, const AckedPacket& b) {
    return std::tie(a.remote_recv_time, a.local_send_time, a.seq_no) <
           std::tie(b.remote_recv_time, b.local_send_time, b.seq_no);
}

}  // namespace

void sort_acked_packets(std::span<AckedPacket> packets) {
    if (packets.size() <= 20) {
        // Feedback mostly comes in receive order: insertion sort is cheapest.
        for (std::size_t i = 1; i < packets.size(); ++i) {
            AckedPacket p = packets[i];
            std::size_t j = i;
            for (; j > 0 && acked_before(p, packets[j - 1]); --j) packets[j] = packets[j - 1];
            packets[j] = p;
        }
        return;
    }
    std::sort(packets.begin(), packets.end(), acked_before);
}

GroupOffer ArrivalGroup::offer(const AckedPacket& p) {
    if (empty()) {
        add(p);
        return GroupOffer::Added;
    }
    if (p.local_send_time < *first_local_send_time) return GroupOffer::Skipped;
    const Duration send_span = p.local_send_time - *first_local_send_time;
    if (p.local_send_time == last_local_send_time) {
        add(p);
        return GroupOffer::Added;
    }
    const Duration arrival_delta = p.remote_recv_time - last_remote_recv_time;
    // Sent 6 ms but arriving 1 ms after the last packet gives 1 - 6 = -5 ms, so the packet joins
    // even beyond the 5 ms send span.
    const Duration send_delta = p.local_send_time - last_local_send_time;
    if (arrival_delta - send_delta < Duration::zero() && arrival_delta <= kBurstArrival &&
        p.remote_recv_time - *first_remote_recv_time < kBurstMaxSpan) {
        add(p);
        return GroupOffer::Added;
    }
    if (send_span > kSendSpan) return GroupOffer::NewGroup;
    add(p);
    return GroupOffer::Added;
}

void ArrivalGroup::add(const AckedPacket& p) {
    if (empty()) {
        first_local_send_time = p.local_send_time;
        first_seq_no = p.seq_no;
        first_remote_recv_time = p.remote_recv_time;
        last_local_send_time = p.local_send_time;
        last_remote_recv_time = p.remote_recv_time;
        highest_seq_no = p.seq_no;
    }
    // A burst packet may carry earlier times than the last one, so the marks only move forward.
    last_remote_recv_time = std::max(last_remote_recv_time, p.remote_recv_time);
    last_local_send_time = std::max(last_local_send_time, p.local_send_time);
    highest_seq_no = std::max(highest_seq_no, p.seq_no);
    ++count;
}

}  // namespace pelago::bwe
