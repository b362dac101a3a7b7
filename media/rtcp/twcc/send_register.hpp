#pragma once
// The sender's side of transport-wide feedback: every packet sent with a
// transport-wide sequence number is registered, and each feedback the peer
// sends marks the packets it reports as received (with the time it saw
// them) or lost.
//
// The send-side bandwidth estimator works on the records: after a feedback
// is applied, `apply_twcc_report` gives the range of numbers it covered, and
// `records(range)` walks them. A record belongs to that feedback's sample
// when its `recv_report->apply_report_counter` equals the range's counter:
// a packet already reported as received by an earlier feedback keeps that
// earlier counter (and its first remote time), so it is not counted twice.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <ranges>

#include "media/common/time.hpp"
#include "media/rtcp/packets.hpp"
#include "media/rtcp/twcc/ids.hpp"

namespace pelago::rtcp {

struct TwccRecvReport {
    // When the feedback that last reported the packet arrived (local clock).
    Instant local_recv_time;
    // When the peer saw the packet, on a local time scale: the instant the
    // register's first feedback arrived plus the feedback's reference time
    // and deltas. Only differences between remote times mean anything. None
    // while every feedback so far reported the packet lost.
    std::optional<Instant> remote_recv_time;
    // The feedback (by `apply_report_counter`) that set `remote_recv_time`,
    // or, while it is none, the latest feedback that reported the packet.
    std::uint64_t apply_report_counter = 0;
    friend bool operator==(const TwccRecvReport&, const TwccRecvReport&) = default;
};

struct TwccSendRecord {
    TwccPacketId packet_id;
    Instant local_send_time;
    std::uint16_t size = 0;  // bytes of the packet
    std::optional<TwccRecvReport> recv_report;

    [[nodiscard]] TwccSeq seq() const { return packet_id.seq; }
};

// The numbers one feedback reported that the register held, first to last
// (every record between them was reported by it), and that feedback's
// counter value.
struct TwccRange {
    TwccSeq first = 0;
    TwccSeq last = 0;
    std::uint64_t apply_report_counter = 0;
    friend bool operator==(const TwccRange&, const TwccRange&) = default;
};

class TwccSendRegister {
public:
    static constexpr std::size_t kCapacity = 1000;

    using Records = std::deque<TwccSendRecord>;

    // Oldest first; at most `kCapacity`.
    [[nodiscard]] const Records& records() const { return records_; }
    // The records of a range `apply_twcc_report` gave, in order.
    [[nodiscard]] std::ranges::subrange<Records::const_iterator> records(const TwccRange& range) const;
    // The record of a number, or null when the register does not hold it.
    [[nodiscard]] const TwccSendRecord* find(TwccSeq seq) const;
    // The highest number registered.
    [[nodiscard]] std::optional<TwccSeq> highest() const { return highest_; }
    // Set by the first feedback applied; never moves after.
    [[nodiscard]] std::optional<Instant> time_zero() const { return time_zero_; }
    // How many feedbacks were applied.
    [[nodiscard]] std::uint64_t apply_report_counter() const { return counter_; }

    friend void register_twcc_seq(TwccSendRegister& reg, TwccPacketId id, Instant sent, std::size_t size);
    friend std::optional<TwccRange> apply_twcc_report(TwccSendRegister& reg, const Twcc& feedback, Instant now);

private:
    TwccSendRecord* find_mut(TwccSeq seq);

    Records records_;
    std::optional<TwccSeq> highest_;
    std::optional<Instant> time_zero_;
    std::uint64_t counter_ = 0;
};

// Called for every packet sent with a transport-wide number; numbers are
// given out consecutively. The oldest records beyond `kCapacity` are dropped.
void register_twcc_seq(TwccSendRegister& reg, TwccPacketId id, Instant sent, std::size_t size);

// Applies one received feedback (`now`: when it arrived). The feedback's
// `base_seq` is extended against the highest registered number; statuses
// below the oldest record are skipped, and the first status whose number the
// register does not hold ends the walk. Gives the range of records the
// feedback reported, or nothing when it reported none of them. A feedback
// about numbers never sent, or no longer held, changes nothing for them.
std::optional<TwccRange> apply_twcc_report(TwccSendRegister& reg, const Twcc& feedback, Instant now);

}  // namespace pelago::rtcp
