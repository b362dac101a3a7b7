#pragma once
// Asking a connection's pump for the goodbye: what is queued, then
// `agent_goodbye`, then a close frame. The pump reports its steps on a small
// blocking channel, because the asker waits outside the async runtime.

#include <cstdint>
#include <string_view>

#include "base/runtime/channel.hpp"
#include "base/runtime/timers.hpp"
#include "base/time.hpp"
#include "transport/signaling/messages/wire_enums.hpp"

namespace halvern::transport::signaling {

// How long the asker waits for the pump's report.
inline constexpr base::Duration kGoodbyeBudget = std::chrono::milliseconds(500);
// How much longer the pump keeps the connection open for the backend's close.
inline constexpr base::Duration kGoodbyeCloseGrace = std::chrono::seconds(2);

// The pump's reports, in this order of use.
struct GoodbyeStep {
    enum class Kind : std::uint8_t {
        Flushed,    // agent_goodbye and the close frame were written and flushed
        Confirmed,  // the backend's close frame came after them
        Failed,     // a goodbye write failed (`error`)
    };
    Kind kind = Kind::Flushed;
    std::string error;
};

struct GoodbyeAsk {
    base::rt::Sender<GoodbyeStep> reporter;  // never waits: room for every report
    base::Instant asked_at{};
    base::Instant deadline{};  // the asker's budget end
    base::Duration close_grace = kGoodbyeCloseGrace;
    GoodbyeReason reason = GoodbyeReason::Quit;
    // The agent ends for a fault of its own (the display it shares lost):
    // what is queued is written all the same (the sessions' failed ends
    // among it), but no `agent_goodbye`, whose reasons name only ends the
    // agent chose; the close frame says the agent failed (1011), and
    // `reason` is not used.
    bool failure = false;
};

// What the goodbye's log lines give as its reason: the goodbye's own, or
// "failure" where none is said.
[[nodiscard]] std::string_view leaving_text(GoodbyeReason reason, bool failure);

// A sending end of one pump's goodbye-ask channel. While any handle lives a
// goodbye can be asked of that connection.
struct GoodbyeHandle {
    base::rt::Sender<GoodbyeAsk> asks;
};

// One goodbye asked of one pump.
struct PendingGoodbye {
    bool sent = false;  // the ask reached a live pump
    base::rt::Receiver<GoodbyeStep> steps;
    base::Instant asked{};
    base::Instant deadline{};
};

// Makes the ask (budget 500 ms, close grace 2 s) and puts it on the pump's
// channel; a pump that has ended is noted, and nothing is sent.
[[nodiscard]] PendingGoodbye ask_pump_goodbye(const GoodbyeHandle& handle, GoodbyeReason reason,
                                              base::rt::Timers& timers, bool failure = false);

// Hands a step to the asker without waiting; an asker that has gone is
// noted at trace level.
void report_goodbye_step(base::rt::Sender<GoodbyeStep>& reporter, GoodbyeStep step);

}  // namespace halvern::transport::signaling
