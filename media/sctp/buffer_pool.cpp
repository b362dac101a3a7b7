/*
 * Hands out spares from the back of a stack and keeps spare_bytes_ equal to the sum of their
 * capacities.
 */
#include "media/sctp/buffer_pool.hpp"

#include <utility>

namespace pelago::sctp {

std::vector<std::uint8_t> BufferPool::take() {
    if (spares_.empty()) {
        std::vector<std::uint8_t> fresh;
        fresh.reserve(capacity_);
        return fresh;
    }
    std::vector<std::uint8_t> b = std::move(spares_.back());
    spares_.pop_back();
    spare_bytes_ -= b.capacity();
    return b;
}

void BufferPool::give(std::vector<std::uint8_t>&& buffer) {
    const std::size_t capacity = buffer.capacity();
    // With a bound of 3000 and buffers of 1500 bytes, two are kept and a third is freed.
    if (capacity == 0 || spare_bytes_ + capacity > max_spare_bytes_) {
        std::vector<std::uint8_t>().swap(buffer);
        return;
    }
    buffer.clear();
    spare_bytes_ += capacity;
    spares_.push_back(std::move(buffer));
}

void BufferPool::release() {
    std::vector<std::vector<std::uint8_t>>().swap(spares_);
    spare_bytes_ = 0;
}

}  // namespace pelago::sctp
