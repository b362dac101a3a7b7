#pragma once
// Sending in the redundant audio payload format of RFC 2198: one RTP payload
// carries the primary (newest) block behind a run of block headers, with
// copies of earlier payloads of the same stream in front of it. A redundant
// block's header holds its payload type, its RTP time as an offset back from
// the packet's (14 bits) and its length (10 bits); the primary block's header
// is one byte, its payload type, and the primary block takes the rest. The
// receiving side's split is `red_depacketize` (depacketizer.hpp).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "media/common/ids.hpp"

namespace pelago {

inline constexpr std::size_t kMaxRedBlocks = 32;
inline constexpr std::uint32_t kMaxRedTimestampOffset = 0x3fff;
inline constexpr std::size_t kMaxRedBlockLength = 0x3ff;
inline constexpr std::size_t kRedBlockHeader = 4;
inline constexpr std::size_t kRedPrimaryHeader = 1;

// The sending side's memory of earlier payloads of one (payload type, rid),
// and the distances (in packets back) of those each new payload carries. An
// empty distance list means the single distance 1. The memory keeps as many
// payloads as the last distance of the list.
class RedHistory {
public:
    explicit RedHistory(std::vector<std::uint32_t> distances);

    [[nodiscard]] const std::vector<std::uint32_t>& distances() const { return distances_; }
    // New distances; what the memory holds is trimmed to them, oldest first.
    void set_distances(std::vector<std::uint32_t> distances);

    // The RED payload for `primary` (payload type `pt`, RTP time `rtp_time`)
    // within `limit` bytes in all: the earlier payloads that fit, the most
    // distant first. `primary` is then remembered. `limit` must leave room
    // for the primary block and its header.
    [[nodiscard]] std::vector<std::uint8_t> wrap(Pt pt, std::uint32_t rtp_time, std::span<const std::uint8_t> primary,
                                                 std::size_t limit);

    [[nodiscard]] std::size_t kept() const { return ring_.size(); }

private:
    struct Earlier {
        std::uint32_t rtp_time = 0;
        std::vector<std::uint8_t> data;
    };
    void trim();

    std::vector<std::uint32_t> distances_;
    std::deque<Earlier> ring_;
};

}  // namespace pelago
