#pragma once
// The shared record of one signalling connection: when the backend was
// last heard from and the silence limit in force (read while the link lives
// by the agent-event delivery), and how the link ended. The pump is its only
// writer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/time.hpp"
#include "transport/signaling/pump/pump_end.hpp"

namespace halvern::transport::signaling {

struct LinkEnd {
    base::Duration lived{};
    std::uint64_t bytes_in = 0;
    std::uint64_t frames_in = 0;
    PumpEnd why = PumpEnd::WsError;
    std::optional<std::uint16_t> close_code;  // of `ClosedByBackend`, when the close frame had one
};

struct LinkState {
    base::Instant started_at{};
    // Milliseconds from `started_at` to the last frame received; only grows.
    std::atomic<std::uint64_t> last_heard_ms{0};
    // The silence limit in force, in milliseconds.
    std::atomic<std::uint64_t> silence_limit_ms{0};
    // True until the pump has ended and filled `end`.
    std::atomic<bool> live{true};

    // Raises `last_heard_ms` to `ms` unless it is already later.
    void heard_at(std::uint64_t ms);
    // Stores how the link ended, then clears `live`.
    void finish(LinkEnd end);
    [[nodiscard]] std::optional<LinkEnd> end() const;

private:
    mutable std::mutex mutex_;
    std::optional<LinkEnd> end_;
};

// A record made now, with the long silence limit in force.
[[nodiscard]] std::shared_ptr<LinkState> new_link_state(base::Duration silence_long, base::Instant now);

// A copy of how the link ended (none while it lives).
[[nodiscard]] std::optional<LinkEnd> read_link_state(const LinkState& state);

}  // namespace halvern::transport::signaling
