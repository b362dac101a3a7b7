#include "media/streams/send_queue.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace pelago::streams {

namespace {

constexpr std::size_t kFirstRing = 16;

}  // namespace

void SendQueue::grow() {
    std::vector<RtpPacket> ring(ring_.empty() ? kFirstRing : 2 * ring_.size());
    for (std::size_t i = 0; i < count_; ++i) ring[i] = std::move(at(i));
    ring_ = std::move(ring);
    head_ = 0;
}

void SendQueue::push(RtpPacket&& packet) {
    packet.timestamp = not_happening();
    if (count_ == ring_.size()) grow();
    at(count_) = std::move(packet);
    ++count_;
}

void SendQueue::stamp(Instant now) {
    // The unstamped packets sit at the back: walk from the newest until the
    // first one already stamped.
    std::size_t first = count_;
    while (first > 0 && at(first - 1).timestamp == not_happening()) --first;
    for (std::size_t i = first; i < count_; ++i) {
        RtpPacket& p = at(i);
        p.timestamp = now;
        update_timing(now);
        if (!last_update_) last_update_ = now;
        ++unsent_count_;
        unsent_size_ += p.payload_len();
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
    if (count_ == 0 || at(0).timestamp == not_happening()) return nullptr;
    return &at(0);
}

std::optional<RtpPacket> SendQueue::next(Instant now) {
    RtpPacket* p = pop(now);
    if (!p) return std::nullopt;
    return std::move(*p);
}

RtpPacket* SendQueue::pop(Instant now) {
    if (!head()) return nullptr;
    RtpPacket& p = at(0);
    head_ = (head_ + 1) & (ring_.size() - 1);
    --count_;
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
    return &p;
}

void SendQueue::clear() {
    ring_.clear();
    head_ = 0;
    count_ = 0;
    last_update_.reset();
    unsent_count_ = 0;
    unsent_size_ = 0;
    queue_time_ = Duration{};
    last_emitted_.reset();
}

}  // namespace pelago::streams
