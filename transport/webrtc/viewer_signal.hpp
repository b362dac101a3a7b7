#pragma once
// What the orchestrator hands a live session's peer task from the viewer:
// a re-offer, or one remote candidate as the backend relayed it. They go on
// the session's bounded signal queue with a send that never waits, so a
// slow or stuck peer cannot stall the orchestrator's loop; a full queue
// drops the signal and counts it.
//
// The sender and the peer task share the counters; every one is atomic, no
// lock is taken.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/runtime/channel.hpp"
#include "transport/signaling/messages/server_records.hpp"

namespace halvern::transport::webrtc {

using signaling::IceCandidate;

struct ViewerSignal {
    struct Offer {
        std::string sdp;
    };
    using Candidate = IceCandidate;

    std::variant<Offer, Candidate> v;

    // "offer" or "candidate".
    [[nodiscard]] std::string_view kind() const;
};

// Why the viewer's offer or candidate is refused before anything reads it
// (past the sizes a browser never comes near), or none. The orchestrator
// asks before it admits, holds or forwards one.
[[nodiscard]] std::optional<std::string> oversized_offer(std::string_view sdp);
[[nodiscard]] std::optional<std::string> oversized_candidate(std::string_view candidate);

struct SignalCounters {
    std::atomic<std::uint32_t> queued{0};         // put on the queue so far
    std::atomic<std::uint32_t> taken{0};          // taken by the peer task
    std::atomic<std::uint32_t> dropped_total{0};  // dropped on a full queue since the session began
    std::atomic<std::uint32_t> max_depth{0};      // the deepest the queue has been
    std::atomic<std::uint32_t> in_a_row{0};       // dropped since the last one queued
};

// The orchestrator's end of a session's signal queue.
struct SignalQueueHandle {
    base::rt::Sender<ViewerSignal> sender;
    std::shared_ptr<SignalCounters> counters;
    std::size_t cap = 0;
};

// The peer task's end.
struct SignalQueueReceiver {
    base::rt::Receiver<ViewerSignal> receiver;
    std::shared_ptr<SignalCounters> counters;
};

struct SignalQueue {
    SignalQueueHandle handle;
    SignalQueueReceiver peer;
};

// A queue of `cap` signals (at least one) with fresh counters.
[[nodiscard]] SignalQueue make_signal_queue(std::size_t cap);

// The peer task's side: raises `taken` for a signal it took and says which.
void note_signal_taken(SignalCounters& counters, const ViewerSignal& signal);

// Why a signal was not queued.
inline constexpr std::string_view kPeerEnded = "the peer has ended";
inline constexpr std::string_view kQueueFull = "its signal queue is full";

// Puts `signal` on the queue without waiting; none on success, else the
// reason (the signal is gone either way). The caller logs its own line with
// the reason; nothing is retried.
std::optional<std::string_view> forward_viewer_signal(SignalQueueHandle& queue, std::string_view session,
                                                      ViewerSignal signal);

}  // namespace halvern::transport::webrtc
