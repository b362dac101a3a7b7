#pragma once
// Byte buffers an association reuses: for the packets it builds and for the
// fragments it holds until their message is whole. In a steady transfer
// every buffer taken comes back, so no packet allocates or frees. The pool
// keeps what comes back while its spares' capacity stays within its bound
// (a buffer past it is freed), and `release` frees every spare when the
// association goes idle.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelago::sctp {

class BufferPool {
public:
    // New buffers get `capacity` (a packet's), so that any of them serves for
    // a packet or a fragment without growing.
    BufferPool(std::size_t max_spare_bytes, std::size_t capacity)
        : max_spare_bytes_(max_spare_bytes), capacity_(capacity) {}

    // An empty buffer: a spare when one is kept, else a new one.
    [[nodiscard]] std::vector<std::uint8_t> take();
    // Keeps `buffer` for a later `take`, or frees it past the bound.
    void give(std::vector<std::uint8_t>&& buffer);
    void release();

    [[nodiscard]] std::size_t spare_count() const { return spares_.size(); }
    // The capacity of the spares kept.
    [[nodiscard]] std::size_t spare_bytes() const { return spare_bytes_; }
    [[nodiscard]] std::size_t max_spare_bytes() const { return max_spare_bytes_; }

private:
    std::vector<std::vector<std::uint8_t>> spares_;
    std::size_t spare_bytes_ = 0;
    std::size_t max_spare_bytes_;
    std::size_t capacity_;
};

}  // namespace pelago::sctp
