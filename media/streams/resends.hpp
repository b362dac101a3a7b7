#pragma once
// The resends a send stream owes the viewer, oldest first. One NACK can ask
// for hundreds of packets and a viewer can keep asking, so the queue holds
// at most `kMaxResends`: a new one pushes the oldest out, and a number
// already queued is not queued twice.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_set>

#include "media/common/ids.hpp"
#include "media/common/time.hpp"
#include "media/rtcp/packets.hpp"

namespace pelago::streams {

class RtxCache;

struct Resend {
    SeqNo seq_no = 0;
    std::uint64_t payload_size = 0;
    Instant queued_at{};
    friend bool operator==(const Resend&, const Resend&) = default;
};

class ResendQueue {
public:
    static constexpr std::size_t kMaxResends = 2000;

    // Queues a resend for the pair's packet id and for every id + k + 1 whose
    // mask bit k is set, each extended against the newest cached number and
    // only when the cache still holds that very number. Does nothing when the
    // cache holds nothing it may give out.
    void add_nack(const rtcp::Nack& nack, const RtxCache& cache, Instant now);

    // Queues one resend; false when its number is already queued.
    bool push(Resend resend);
    std::optional<Resend> pop_front();
    [[nodiscard]] const Resend* front() const { return queue_.empty() ? nullptr : &queue_.front(); }

    void clear();
    [[nodiscard]] bool empty() const { return queue_.empty(); }
    [[nodiscard]] std::size_t size() const { return queue_.size(); }
    [[nodiscard]] auto begin() const { return queue_.begin(); }
    [[nodiscard]] auto end() const { return queue_.end(); }

private:
    void add_one(std::uint16_t id, const RtxCache& cache, Instant now);

    std::deque<Resend> queue_;
    std::unordered_set<SeqNo> queued_;
};

}  // namespace pelago::streams
