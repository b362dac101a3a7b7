/*
 * Builds RED payloads from a short memory of earlier primaries. A wrap picks what fits, writes the
 * headers and then the data, and only after that stores the new primary and trims. The constructor
 * and set_distances both keep the distance list non-empty, which trim needs.
 */
#include "media/packet/red.hpp"

#include <algorithm>

namespace pelago {

RedHistory::RedHistory(std::vector<std::uint32_t> distances) : distances_(std::move(distances)) {
    if (distances_.empty()) distances_ = {1};
}

void RedHistory::set_distances(std::vector<std::uint32_t> distances) {
    if (distances.empty()) distances = {1};
    if (distances == distances_) return;
    distances_ = std::move(distances);
    trim();
}

// Treats the last distance as the largest: {1, 3} keeps 3 payloads, and a larger distance placed
// earlier in the list would find nothing that far back.
void RedHistory::trim() {
    const std::size_t keep = distances_.back();
    while (ring_.size() > keep) ring_.pop_front();
}

std::vector<std::uint8_t> RedHistory::wrap(Pt pt, std::uint32_t rtp_time, std::span<const std::uint8_t> primary,
                                           std::size_t limit) {
    // Compared before subtracting because the sizes are unsigned: a limit of 1200 and a primary of
    // 100 leave 1099, and a limit that is too small leaves 0 instead of a huge number.
    std::size_t room = limit > primary.size() + kRedPrimaryHeader ? limit - primary.size() - kRedPrimaryHeader : 0;
    std::vector<const Earlier*> taken;
    for (const std::uint32_t d : distances_) {
        if (d == 0 || ring_.size() < d) continue;
        const Earlier& e = ring_[ring_.size() - d];
        // Unsigned subtraction keeps the offset right when the RTP time wraps. An entry too old or
        // too long for its header field is skipped, while one that lacks room ends the search.
        if (rtp_time - e.rtp_time > kMaxRedTimestampOffset || e.data.size() > kMaxRedBlockLength) continue;
        if (e.data.size() + kRedBlockHeader > room) break;
        // The pointers into ring_ hold because it is not changed until the blocks are copied out.
        taken.push_back(&e);
        room -= e.data.size() + kRedBlockHeader;
    }
    // The most distant first; never more blocks than a receiver reads.
    std::reverse(taken.begin(), taken.end());
    if (taken.size() > kMaxRedBlocks) taken.erase(taken.begin(), taken.end() - kMaxRedBlocks);

    std::size_t size = kRedPrimaryHeader + primary.size();
    for (const auto* e : taken) size += kRedBlockHeader + e->data.size();
    std::vector<std::uint8_t> out;
    out.reserve(size);
    const auto p7 = static_cast<std::uint8_t>(pt & 0x7f);
    for (const auto* e : taken) {
        const std::uint32_t offset = rtp_time - e->rtp_time;
        const std::size_t len = e->data.size();
        out.push_back(static_cast<std::uint8_t>(0x80 | p7));
        // The 14-bit offset and the 10-bit length share three bytes: offset 960 and length 300
        // give 15, 1 and 44.
        out.push_back(static_cast<std::uint8_t>(offset >> 6));
        out.push_back(static_cast<std::uint8_t>(((offset & 0x3f) << 2) | (len >> 8)));
        out.push_back(static_cast<std::uint8_t>(len & 0xff));
    }
    out.push_back(p7);
    for (const auto* e : taken) out.insert(out.end(), e->data.begin(), e->data.end());
    out.insert(out.end(), primary.begin(), primary.end());

    ring_.push_back({rtp_time, std::vector<std::uint8_t>(primary.begin(), primary.end())});
    trim();
    return out;
}

}  // namespace pelago
