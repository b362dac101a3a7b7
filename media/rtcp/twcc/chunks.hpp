#pragma once
// Packing the statuses of a feedback being built into chunks and deltas.
//
// For each chunk, every kind says how many of the pending statuses it would
// take (`twcc_next_chunk`); the kind that takes most wins, a tie going to the
// run and then to the one-bit vector. A vector needs room in the budget (more
// than 18 bytes); with less, a run is made. Each chunk costs 2 bytes and each
// delta 1 (small) or 2 (large); statuses are added while more than 6 bytes
// of budget remain. A vector left short is filled up with `NotReceived`.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/rtcp/twcc_format.hpp"

namespace pelago::rtcp {

// One status of a feedback being built; `ticks` (units of 250 us) is used
// for received ones.
struct PendingStatus {
    TwccSymbol symbol = TwccSymbol::NotReceived;
    std::int16_t ticks = 0;
};

// How many of `pending` a chunk of `kind` would take: a run the leading
// statuses of the first one's symbol (at most 8191); a one-bit vector up to
// 14, or 0 when one of those is a large delta; a two-bit vector up to 7.
[[nodiscard]] std::size_t twcc_next_chunk(ChunkKind kind, std::span<const PendingStatus> pending);

struct PackedStatuses {
    std::vector<PacketChunk> chunks;
    std::vector<TwccDelta> delta;
    std::size_t status_count = 0;  // statuses packed, from the front
};

// Packs statuses from the front of `statuses` into at most `budget` bytes of
// chunks and deltas.
[[nodiscard]] PackedStatuses pack_twcc_statuses(std::span<const PendingStatus> statuses, std::size_t budget);

}  // namespace pelago::rtcp
