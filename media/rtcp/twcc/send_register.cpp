/*
 * Keeps the sent packets in a deque sorted by number and marks them from the peer's feedback.
 * Registering appends at the back and drops from the front; applying a feedback rebuilds arrival
 * times on the local clock, walks the statuses and updates the matching records. The range it
 * returns is what `records(range)` turns back into records. Lookups use binary search, so packets
 * must be registered in rising order.
 */
#include "media/rtcp/twcc/send_register.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "media/common/fault.hpp"
#include "media/rtcp/twcc/walk.hpp"

namespace pelago::rtcp {

// The pointer stays valid until its record is dropped from the front, since appending to a deque
// does not move its elements.
const TwccSendRecord* TwccSendRegister::find(TwccSeq seq) const {
    if (records_.empty() || seq < records_.front().seq()) return nullptr;
    // Numbers are consecutive, so the offset finds the record at once; the
    // search covers a register fed with gaps.
    const TwccSeq offset = seq - records_.front().seq();
    if (offset < records_.size() && records_[offset].seq() == seq) return &records_[offset];
    auto it = std::lower_bound(records_.begin(), records_.end(), seq,
                               [](const TwccSendRecord& r, TwccSeq s) { return r.seq() < s; });
    return it != records_.end() && it->seq() == seq ? &*it : nullptr;
}

// Casting the const away is sound because this member is itself non-const, so the records are too.
TwccSendRecord* TwccSendRegister::find_mut(TwccSeq seq) {
    return const_cast<TwccSendRecord*>(std::as_const(*this).find(seq));
}

// Both ends are inclusive, and records dropped since the range was made are simply left out. Use
// the result before the next packet is registered, because appending to a deque invalidates its
// iterators.
std::ranges::subrange<TwccSendRegister::Records::const_iterator> TwccSendRegister::records(
    const TwccRange& range) const {
    auto begin = std::lower_bound(records_.begin(), records_.end(), range.first,
                                  [](const TwccSendRecord& r, TwccSeq s) { return r.seq() < s; });
    auto end = std::upper_bound(begin, records_.end(), range.last,
                                [](TwccSeq s, const TwccSendRecord& r) { return s < r.seq(); });
    return {begin, end};
}

void register_twcc_seq(TwccSendRegister& reg, TwccPacketId id, Instant sent, std::size_t size) {
    // Clamped because a plain cast would wrap: 65536 bytes would be stored as 0.
    const auto clamped = static_cast<std::uint16_t>(std::min<std::size_t>(size, std::numeric_limits<std::uint16_t>::max()));
    reg.highest_ = id.seq;
    reg.records_.push_back(TwccSendRecord{id, sent, clamped, std::nullopt});
    while (reg.records_.size() > TwccSendRegister::kCapacity) reg.records_.pop_front();
}

std::optional<TwccRange> apply_twcc_report(TwccSendRegister& reg, const Twcc& feedback, Instant now) {
    // Counter and time zero are set before the empty check, so a feedback that matches no record
    // still counts and can fix the time scale.
    const std::uint64_t counter = ++reg.counter_;
    if (!reg.time_zero_) reg.time_zero_ = now;
    if (reg.records_.empty()) return std::nullopt;

    const Instant reference = *reg.time_zero_ + std::chrono::milliseconds(64) * feedback.reference_time;
    const TwccSeq base = extend_u16(reg.highest_, feedback.base_seq);
    const TwccSeq oldest = reg.records_.front().seq();
    std::optional<TwccSeq> first;
    TwccSeq last = 0;
    TwccWalk walk(feedback, reference, base);
    while (auto status = walk.next()) {
        // Skipped, not ended, because later statuses of the same feedback may still be held.
        if (status->seq < oldest) continue;
        TwccSendRecord* rec = reg.find_mut(status->seq);
        if (rec == nullptr) break;
        if (!rec->recv_report) {
            rec->recv_report = TwccRecvReport{now, status->arrival, counter};
        } else {
            // For a packet lost in feedback 3, received in 5 and repeated in 6, the counter goes
            // 3, 5 and stays 5; only the local time follows 6.
            rec->recv_report->local_recv_time = now;
            if (!rec->recv_report->remote_recv_time) {
                rec->recv_report->remote_recv_time = status->arrival;
                rec->recv_report->apply_report_counter = counter;
            }
        }
        if (!first) first = status->seq;
        last = status->seq;
    }
    if (!first) return std::nullopt;
    if (reg.find(*first) == nullptr) detail::fault("first_seq_no to be registered");
    return TwccRange{*first, last, counter};
}

}  // namespace pelago::rtcp
