#include "media/streams/rtx_cache.hpp"

#include <algorithm>
#include <utility>

namespace pelago::streams {

RtxCache::RtxCache(Duration max_age, std::size_t slots, std::size_t max_slots)
    : slots_(std::min({slots, max_slots, kMaxSlots})), max_slots_(std::min(max_slots, kMaxSlots)), max_age_(max_age) {}

// Moved straight into its slot: a packet is large, and one is kept for
// every packet sent.
void RtxCache::place(std::vector<Slot>& ring, RtpPacket&& packet, Instant inserted) {
    auto& target = ring[packet.seq_no % ring.size()];
    if (target.packet) --cached_;
    target.packet = std::move(packet);
    target.inserted = inserted;
    ++cached_;
}

void RtxCache::grow() {
    std::size_t len = slots_.size();
    std::size_t new_len = std::min(max_slots_, std::max(len + 1, len * 133 / 100));
    std::vector<Slot> ring(new_len);
    cached_ = 0;
    // In old-slot order, so that on a collision the later old slot stays.
    for (auto& s : slots_) {
        if (s.packet) place(ring, std::move(*s.packet), s.inserted);
    }
    slots_ = std::move(ring);
}

void RtxCache::insert(RtpPacket&& packet, Instant now) {
    if (!enabled() || now < last_insert_time_) return;
    SeqNo n = packet.seq_no;
    if (cursor_ && n < *cursor_) return;
    if (!cursor_) cursor_ = n;

    const auto& current = slots_[n % slots_.size()].packet;
    if (current && current->seq_no != n && slots_.size() < max_slots_) grow();

    std::size_t bucket = packet.payload_len() / kBucketWidth;
    // Payloads stay below 2000 bytes on the send path; a longer one is kept
    // for resends but indexed in the last size class.
    buckets_[std::min(bucket, kBuckets - 1)] = n;
    place(slots_, std::move(packet), now);
    last_inserted_ = n;
    evict(now);
    prefetch_slot(n + 1);
}

// The next number's slot is fetched while the packet after this one is
// built: the ring is larger than the core's caches, so a slot is cold by
// the time its number comes round again, and the insert would otherwise
// wait for each of its lines (the old packet's in it is released there).
void RtxCache::prefetch_slot(SeqNo n) const {
    const auto* at = reinterpret_cast<const char*>(&slots_[n % slots_.size()]);
    for (std::size_t off = 0; off < sizeof(Slot); off += 64) __builtin_prefetch(at + off, 1);
    __builtin_prefetch(at + sizeof(Slot) - 1, 1);
}

void RtxCache::evict(Instant now) {
    if (!enabled() || now < last_insert_time_ || !cursor_) return;
    last_insert_time_ = now;
    SeqNo n = *cursor_;
    const std::size_t len = slots_.size();
    for (std::size_t visited = 0; visited < len; ++visited, ++n) {
        auto& s = slots_[n % len];
        if (!s.packet) continue;
        if (now - s.inserted <= max_age_) break;
        s.packet.reset();
        --cached_;
    }
    cursor_ = n;
}

const RtpPacket* RtxCache::get(SeqNo seq_no) const {
    if (slots_.empty()) return nullptr;
    const auto& s = slots_[seq_no % slots_.size()];
    if (!s.packet || s.packet->seq_no != seq_no) return nullptr;
    return &*s.packet;
}

const RtpPacket* RtxCache::get_by_size(std::size_t max_size) const {
    if (!usable() || max_size < kBucketWidth) return nullptr;
    // Bucket k holds payloads of 25k to 25k + 24 bytes, so starting one
    // below max_size / 25 keeps every find shorter than max_size. A max size
    // of 2025 or more would start past the last bucket: start there.
    std::size_t start = std::min(max_size / kBucketWidth - 1, kBuckets - 1);
    for (std::size_t k = start + 1; k-- > 0;) {
        if (!buckets_[k]) continue;
        const auto* p = get(*buckets_[k]);
        if (p && p->payload_len() < max_size) return p;
    }
    return nullptr;
}

void RtxCache::clear() {
    for (auto& s : slots_) s = Slot{};
    cached_ = 0;
    last_inserted_.reset();
    cursor_.reset();
    last_insert_time_ = already_happened();
    buckets_.fill(std::nullopt);
}

}  // namespace pelago::streams
