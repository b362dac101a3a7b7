#include "media/streams/send_queue.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace pelago::streams {

void SendQueue::push(RtpPacket packet) {
    packet.timestamp = not_happening();
    packets_.push_back(std::move(packet));
}

void SendQueue::stamp(Instant now) {
    // The unstamped packets sit at the back: walk from the newest until the
    // first one already stamped.
    auto it = packets_.end();
    while (it != packets_.begin()) {
        auto& p = *std::prev(it);
        if (p.timestamp != not_happening()) break;
        --it;
    }
    for (; it != packets_.end(); ++it) {
        it->timestamp = now;
        update_timing(now);
        if (!last_update_) last_update_ = now;
        ++unsent_count_;
        unsent_size_ += it->payload_len();
    }
}

void SendQueue::update_timing(Instant t) {
    if (!last_update_) {
        assert(unsent_count_ == 0 && unsent_size_ == 0 && queue_time_ == Duration{});
        return;
    }
    auto step = std::max(t - *last_update_, Duration{});
    queue_time_ += step * static_cast<std::int64_t>(unsent_count_);
    last_update_ = t;
}

const RtpPacket* SendQueue::head() const {
    if (packets_.empty() || packets_.front().timestamp == not_happening()) return nullptr;
    return &packets_.front();
}

std::optional<RtpPacket> SendQueue::next(Instant now) {
    if (!head()) return std::nullopt;
    RtpPacket p = std::move(packets_.front());
    packets_.pop_front();
    update_timing(now);
    --unsent_count_;
    unsent_size_ -= std::min<std::uint64_t>(unsent_size_, p.payload_len());
    if (unsent_count_ == 0) {
        queue_time_ = Duration{};
        last_update_.reset();
        unsent_size_ = 0;
    } else {
        // Never below zero: a release stamped "before" its own stamp (a step
        // back in time) must not leave a negative wait behind.
        queue_time_ -= std::min(queue_time_, std::max(now - p.timestamp, Duration{}));
    }
    last_emitted_ = now;
    return p;
}

void SendQueue::clear() {
    packets_.clear();
    last_update_.reset();
    unsent_count_ = 0;
    unsent_size_ = 0;
    queue_time_ = Duration{};
    last_emitted_.reset();
}

}  // namespace pelago::streams
