#include "transport/webrtc/viewer_signal.hpp"

#include <bit>
#include <limits>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "media/ice/candidate_line.hpp"
#include "media/sdp/limits.hpp"

namespace halvern::transport::webrtc {

std::optional<std::string> oversized_offer(std::string_view sdp) { return pelago::sdp::description_over_limits(sdp); }

std::optional<std::string> oversized_candidate(std::string_view candidate) {
    if (candidate.size() <= pelago::ice::kMaxCandidateLineBytes) return std::nullopt;
    return fmt::format("{} bytes, longer than any browser's candidate (at most {})", candidate.size(),
                       pelago::ice::kMaxCandidateLineBytes);
}

namespace {

// The orchestrator logs these lines; the peer task only counts.
constexpr std::string_view kAgentTarget = "halvern_core::agent";

std::uint32_t depth_of(std::size_t len) {
    return len > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(len);
}

// Keeps the largest value; true when this call raised it.
bool raise_max(std::atomic<std::uint32_t>& max, std::uint32_t value) {
    std::uint32_t seen = max.load(std::memory_order_relaxed);
    while (value > seen) {
        if (max.compare_exchange_weak(seen, value, std::memory_order_relaxed)) return true;
    }
    return false;
}

void log_dropped(std::string_view session, const ViewerSignal& signal, std::uint32_t in_a_row,
                 std::uint32_t dropped_total, const SignalCounters& counters, std::size_t cap) {
    if (const auto* offer = std::get_if<ViewerSignal::Offer>(&signal.v)) {
        if (in_a_row == 1) {
            HLOG_WARN(kAgentTarget, "re-offer dropped: the peer's signal queue is full (`cap` signals it has not taken)",
                      {"session", session}, {"bytes", static_cast<std::uint64_t>(offer->sdp.size())},
                      {"dropped_total", static_cast<std::uint64_t>(dropped_total)},
                      {"taken", static_cast<std::uint64_t>(counters.taken.load(std::memory_order_relaxed))},
                      {"cap", static_cast<std::uint64_t>(cap)});
        } else {
            HLOG_TRACE(kAgentTarget, "re-offer dropped: the peer's signal queue is still full", {"session", session},
                       {"bytes", static_cast<std::uint64_t>(offer->sdp.size())},
                       {"in_a_row", static_cast<std::uint64_t>(in_a_row)},
                       {"dropped_total", static_cast<std::uint64_t>(dropped_total)});
        }
        return;
    }
    const auto& candidate = std::get<ViewerSignal::Candidate>(signal.v);
    if (in_a_row == 1) {
        HLOG_WARN(kAgentTarget,
                  "remote candidate dropped: the peer's signal queue is full (`cap` signals it has not taken); the "
                  "rest of this run is at trace, and its count comes with the next signal queued",
                  {"session", session}, {"candidate", std::string_view(candidate.candidate)},
                  {"dropped_total", static_cast<std::uint64_t>(dropped_total)},
                  {"taken", static_cast<std::uint64_t>(counters.taken.load(std::memory_order_relaxed))},
                  {"cap", static_cast<std::uint64_t>(cap)});
    } else {
        HLOG_TRACE(kAgentTarget, "remote candidate dropped: the peer's signal queue is still full", {"session", session},
                   {"candidate", std::string_view(candidate.candidate)},
                   {"in_a_row", static_cast<std::uint64_t>(in_a_row)},
                   {"dropped_total", static_cast<std::uint64_t>(dropped_total)});
    }
}

}  // namespace

std::string_view ViewerSignal::kind() const {
    return std::holds_alternative<Offer>(v) ? "offer" : "candidate";
}

SignalQueue make_signal_queue(std::size_t cap) {
    if (cap == 0) cap = 1;
    auto [tx, rx] = base::rt::channel<ViewerSignal>(cap);
    auto counters = std::make_shared<SignalCounters>();
    return SignalQueue{SignalQueueHandle{std::move(tx), counters, cap}, SignalQueueReceiver{std::move(rx), counters}};
}

void note_signal_taken(SignalCounters& counters, const ViewerSignal& signal) {
    counters.taken.fetch_add(1, std::memory_order_relaxed);
    if (std::holds_alternative<ViewerSignal::Offer>(signal.v)) {
        HLOG_DEBUG("halvern_transport::webrtc", "viewer signal taken: an offer");
    } else {
        HLOG_DEBUG("halvern_transport::webrtc", "viewer signal taken: a candidate");
    }
}

std::optional<std::string_view> forward_viewer_signal(SignalQueueHandle& queue, std::string_view session,
                                                      ViewerSignal signal) {
    SignalCounters& counters = *queue.counters;
    const std::string_view kind = signal.kind();
    // `queued` counts the signals that got on the queue; it is raised once
    // the send took, which leaves a refused send with no count to undo.
    auto sent = queue.sender.try_send(std::move(signal));
    if (!sent) {
        if (sent.error().why == base::rt::SendFailure::closed) {
            HLOG_DEBUG(kAgentTarget, "viewer signal not delivered: the peer has ended", {"session", session},
                       {"kind", kind});
            return kPeerEnded;
        }
        std::uint32_t in_a_row = counters.in_a_row.fetch_add(1, std::memory_order_relaxed) + 1;
        std::uint32_t dropped_total = counters.dropped_total.fetch_add(1, std::memory_order_relaxed) + 1;
        log_dropped(session, sent.error().value, in_a_row, dropped_total, counters, queue.cap);
        return kQueueFull;
    }
    counters.queued.fetch_add(1, std::memory_order_relaxed);
    std::uint32_t depth = depth_of(queue.sender.len());
    bool deeper = raise_max(counters.max_depth, depth);
    std::uint32_t refused = counters.in_a_row.exchange(0, std::memory_order_relaxed);
    if (refused > 0) {
        HLOG_WARN(kAgentTarget,
                  "the peer's signal queue takes the viewer's signals again: `refused` in a row were dropped while it "
                  "was full",
                  {"session", session}, {"kind", kind}, {"refused", static_cast<std::uint64_t>(refused)},
                  {"dropped_total", static_cast<std::uint64_t>(counters.dropped_total.load(std::memory_order_relaxed))},
                  {"depth", static_cast<std::uint64_t>(depth)}, {"cap", static_cast<std::uint64_t>(queue.cap)});
    }
    if (deeper && depth >= 8 && std::has_single_bit(depth)) {
        HLOG_DEBUG(kAgentTarget,
                   "the viewer's signals are waiting for the peer to take them: the queue is the deepest it has been "
                   "(said at 8 and each doubling); every one is kept, up to cap",
                   {"session", session}, {"kind", kind}, {"depth", static_cast<std::uint64_t>(depth)},
                   {"cap", static_cast<std::uint64_t>(queue.cap)});
    }
    HLOG_TRACE(kAgentTarget, "viewer signal queued for the peer", {"session", session}, {"kind", kind},
               {"depth", static_cast<std::uint64_t>(depth)});
    return std::nullopt;
}

}  // namespace halvern::transport::webrtc
