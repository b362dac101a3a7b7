/*
 * Turns a queue of pending statuses into wire chunks and their deltas, front to back in one pass.
 * Each round measures how far every chunk kind would reach, picks one, charges the budget, then
 * emits the chunk and the deltas of the same statuses, so both lists stay in step. Nothing is kept
 * between calls: the caller learns from `status_count` how far packing got and offers the rest
 * again later.
 */
#include "media/rtcp/twcc/chunks.hpp"

#include <algorithm>
#include <array>

namespace pelago::rtcp {
namespace {

// The run length field has 13 bits, so 2^13 - 1 is the longest run.
constexpr std::size_t kMaxRun = 8191;

std::size_t delta_cost(const PendingStatus& s) {
    switch (s.symbol) {
        case TwccSymbol::ReceivedSmallDelta: return 1;
        case TwccSymbol::ReceivedLargeOrNegativeDelta: return 2;
        default: return 0;
    }
}

}  // namespace

std::size_t twcc_next_chunk(ChunkKind kind, std::span<const PendingStatus> pending) {
    if (pending.empty()) return 0;
    switch (kind) {
        case ChunkKind::Run: {
            std::size_t n = 1;
            while (n < pending.size() && n < kMaxRun && pending[n].symbol == pending[0].symbol) ++n;
            return n;
        }
        case ChunkKind::VectorSingle: {
            const std::size_t n = std::min<std::size_t>(14, pending.size());
            for (std::size_t i = 0; i < n; ++i) {
                // One bit cannot express a large delta, and a single one among the first 14 rules
                // the vector out instead of shortening it.
                if (pending[i].symbol == TwccSymbol::ReceivedLargeOrNegativeDelta) return 0;
            }
            return n;
        }
        case ChunkKind::VectorDouble: return std::min<std::size_t>(7, pending.size());
    }
    return 0;
}

PackedStatuses pack_twcc_statuses(std::span<const PendingStatus> statuses, std::size_t budget) {
    PackedStatuses out;
    std::size_t pos = 0;
    while (pos < statuses.size() && budget > 6) {
        const auto pending = statuses.subspan(pos);
        ChunkKind kind = ChunkKind::Run;
        std::size_t count = twcc_next_chunk(ChunkKind::Run, pending);
        // The strict comparison leaves ties with the earlier kind: seven equal statuses give 7 for
        // both the run and the two-bit vector, and the run stays.
        if (const std::size_t single = twcc_next_chunk(ChunkKind::VectorSingle, pending); single > count && budget > 18) {
            kind = ChunkKind::VectorSingle;
            count = single;
        }
        if (const std::size_t dbl = twcc_next_chunk(ChunkKind::VectorDouble, pending); dbl > count && budget >= 19) {
            kind = ChunkKind::VectorDouble;
            count = dbl;
        }
        budget -= 2;
        std::size_t take = 0;
        // Budget is above 6 on entry and a status costs at most 2, so the subtraction cannot wrap.
        // Lost statuses cost nothing. From 19 bytes, 17 remain after the chunk, and a one-bit
        // vector of small deltas stops at 11 statuses with 6 left.
        while (take < count && budget > 6) {
            budget -= delta_cost(pending[take]);
            ++take;
        }
        // With 7 or 8 bytes the chunk's own cost leaves 5 or 6, so nothing was taken and no empty
        // chunk may be pushed.
        if (take == 0) break;

        std::array<TwccSymbol, 14> symbols{};
        // A run can take more than 14 statuses, hence the second bound; it needs only the first
        // symbol anyway.
        for (std::size_t i = 0; i < take && i < symbols.size(); ++i) symbols[i] = pending[i].symbol;
        switch (kind) {
            case ChunkKind::Run:
                out.chunks.push_back(PacketChunk::run(pending[0].symbol, static_cast<std::uint16_t>(take)));
                break;
            case ChunkKind::VectorSingle: out.chunks.push_back(PacketChunk::vector_single(std::span(symbols).first(take))); break;
            case ChunkKind::VectorDouble: out.chunks.push_back(PacketChunk::vector_double(std::span(symbols).first(take))); break;
        }
        for (std::size_t i = 0; i < take; ++i) {
            const auto& s = pending[i];
            if (s.symbol == TwccSymbol::ReceivedSmallDelta) out.delta.push_back({DeltaSize::Small, s.ticks});
            if (s.symbol == TwccSymbol::ReceivedLargeOrNegativeDelta) out.delta.push_back({DeltaSize::Large, s.ticks});
        }
        pos += take;
    }
    out.status_count = pos;
    return out;
}

}  // namespace pelago::rtcp
