#pragma once
// The recently sent packets of a send stream that the viewer may ask for
// again, and that spurious padding may send a second time. A ring indexed by
// sequence number (slot = number modulo the ring length): no search on
// insert or lookup. It starts small and grows on the first collision up to
// `kMaxSlots`; packets older than the max age are evicted behind a cursor
// that walks the numbers in order. A size index of `kBuckets` buckets (one
// per 25 payload bytes) lets padding find a packet of about a wanted size.

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "media/common/ids.hpp"
#include "media/common/time.hpp"
#include "media/streams/rtp_packet.hpp"

namespace pelago::streams {

class RtxCache {
public:
    static constexpr std::size_t kInitialSlots = 10;
    static constexpr std::size_t kMaxSlots = 2000;
    static constexpr std::size_t kBuckets = 80;
    static constexpr std::size_t kBucketWidth = 25;
    static constexpr Duration kDefaultMaxAge = std::chrono::seconds(3);

    // A max age of zero disables resends and spurious padding. The ring
    // grows up to `max_slots` (at most `kMaxSlots`).
    explicit RtxCache(Duration max_age = kDefaultMaxAge, std::size_t slots = kInitialSlots,
                      std::size_t max_slots = kMaxSlots);

    // Keeps `packet` under its `seq_no` when the cache is enabled, `now` is
    // not before the last insertion and the number is not below the eviction
    // cursor, then evicts what has grown too old.
    void insert(RtpPacket&& packet, Instant now);

    // The packet cached under `seq_no`, or nothing when its slot is empty or
    // now holds another number.
    [[nodiscard]] const RtpPacket* get(SeqNo seq_no) const;

    // A cached packet whose payload is shorter than `max_size` bytes, the
    // largest such size class first; nothing when none is left.
    [[nodiscard]] const RtpPacket* get_by_size(std::size_t max_size) const;

    // Holds packets and may give them out.
    [[nodiscard]] bool usable() const { return enabled() && cached_ > 0; }
    [[nodiscard]] bool enabled() const { return !slots_.empty() && max_age_ != Duration{}; }
    [[nodiscard]] std::optional<SeqNo> last_inserted() const { return last_inserted_; }
    [[nodiscard]] std::optional<SeqNo> evict_cursor() const { return cursor_; }
    [[nodiscard]] std::size_t slot_count() const { return slots_.size(); }
    [[nodiscard]] std::size_t max_slots() const { return max_slots_; }
    // The packets held.
    [[nodiscard]] std::size_t cached() const { return cached_; }

    // Empties the cache (its ring keeps its length).
    void clear();

private:
    struct Slot {
        std::optional<RtpPacket> packet;
        Instant inserted{};
    };

    void place(std::vector<Slot>& ring, RtpPacket&& packet, Instant inserted);
    void grow();
    void evict(Instant now);
    void prefetch_slot(SeqNo n) const;

    std::vector<Slot> slots_;
    std::size_t max_slots_ = kMaxSlots;
    Duration max_age_;
    std::optional<SeqNo> last_inserted_;
    std::optional<SeqNo> cursor_;
    Instant last_insert_time_ = already_happened();
    std::array<std::optional<SeqNo>, kBuckets> buckets_{};
    std::size_t cached_ = 0;
};

}  // namespace pelago::streams
