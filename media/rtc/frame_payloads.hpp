#pragma once
// The payloads of one frame's packets, in one shared block that each packet
// points into, and the pool both come from. A frame's block goes when the
// last of its packets does (sent and out of the resend store, or dropped);
// its payloads and its memory then wait in the pool for the next frames, so
// that in steady state a frame is packetized without an allocation: each
// new payload and each new block cost a slow allocation and its free.
//
// The pool is shared by the session and every block it made: a packet may
// outlive its session (a caller's copy), and its block still gives back to
// a live pool. Blocks go inside calls on their session (sent, evicted,
// cleared, or the session's end), so the pool is never touched from two
// places at once.

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "media/packet/packetizer.hpp"
#include "media/streams/rtp_packet.hpp"

namespace pelago {

struct PayloadPool {
    // At most this many spare payloads are kept: what a large keyframe
    // leaves behind, about 300 KB.
    static constexpr std::size_t kMaxSpares = 256;
    // At most this many blocks' memory is kept: a block is freed for each
    // frame sent once the resend store is full, and one taken for each new
    // frame, so only a burst of frames leaving at once needs more.
    static constexpr std::size_t kMaxBlocks = 32;

    // The kept memory's list is made whole here, so that keeping a block's
    // memory as it goes never allocates.
    PayloadPool() { blocks.reserve(kMaxBlocks); }
    PayloadPool(const PayloadPool&) = delete;
    PayloadPool& operator=(const PayloadPool&) = delete;
    ~PayloadPool() {
        for (void* b : blocks) ::operator delete(b);
    }

    PayloadSpares spares;
    // Memory of blocks that went, all of `block_bytes`.
    std::vector<void*> blocks;
    std::size_t block_bytes = 0;
};

// The allocator of the blocks: a block's memory (its payload list and the
// count of the packets that share it, in one allocation) comes from the pool's
// kept memory and goes back there, up to the pool's bound.
template <class T>
struct PoolAllocator {
    using value_type = T;

    explicit PoolAllocator(std::shared_ptr<PayloadPool> p) : pool(std::move(p)) {}
    template <class U>
    PoolAllocator(const PoolAllocator<U>& other) : pool(other.pool) {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes == pool->block_bytes && !pool->blocks.empty()) {
            void* b = pool->blocks.back();
            pool->blocks.pop_back();
            return static_cast<T*>(b);
        }
        return static_cast<T*>(::operator new(bytes));
    }
    void deallocate(T* p, std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (pool->block_bytes == 0) pool->block_bytes = bytes;
        if (bytes == pool->block_bytes && pool->blocks.size() < PayloadPool::kMaxBlocks) {
            pool->blocks.push_back(p);
            return;
        }
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const PoolAllocator<U>& other) const {
        return pool == other.pool;
    }

    std::shared_ptr<PayloadPool> pool;
};

// One frame's payloads; as it goes they become the pool's spares.
class FramePayloads {
public:
    FramePayloads(PayloadPool& pool, std::vector<Payload>&& payloads) : pool_(pool), payloads_(std::move(payloads)) {}
    FramePayloads(const FramePayloads&) = delete;
    FramePayloads& operator=(const FramePayloads&) = delete;
    ~FramePayloads() {
        for (auto& p : payloads_) {
            if (pool_.spares.size() >= PayloadPool::kMaxSpares) break;
            pool_.spares.push_back(std::move(p));
        }
    }

    [[nodiscard]] const Payload& operator[](std::size_t i) const { return payloads_[i]; }

private:
    // The block's allocator holds the pool alive until the block's memory
    // is back in it.
    PayloadPool& pool_;
    std::vector<Payload> payloads_;
};

// A block of `payloads` from `pool`, and the payload of its `i`th packet.
[[nodiscard]] inline std::shared_ptr<const FramePayloads> make_frame_payloads(
    const std::shared_ptr<PayloadPool>& pool, std::vector<Payload>&& payloads) {
    return std::allocate_shared<FramePayloads>(PoolAllocator<FramePayloads>(pool), *pool, std::move(payloads));
}
[[nodiscard]] inline streams::Payload payload_of(const std::shared_ptr<const FramePayloads>& block, std::size_t i) {
    return streams::Payload(block, &(*block)[i]);
}

}  // namespace pelago
