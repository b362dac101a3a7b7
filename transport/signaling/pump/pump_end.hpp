#pragma once
// Why a signalling connection ended, and the judgement of one bounded write
// of a live connection.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace halvern::transport::signaling {

enum class PumpEnd : std::uint8_t {
    Silence,
    ClosedByBackend,
    StreamEnded,
    WsError,
    SendFailed,
    SendTimeout,
    Goodbye,
    Retired,
    OrchestratorGone,
};

// The `why` of the logs: "silence", "closed_by_backend", …
[[nodiscard]] std::string_view pump_end_name(PumpEnd end);
// The cause text ("the backend went silent"); a goodbye's cause is its
// outcome, told by the goodbye itself.
[[nodiscard]] std::string_view pump_end_cause(PumpEnd end);

// The outcome of one write of the live connection, bounded by the send limit
// and by the silence deadline.
struct WriteOutcome {
    enum class Kind : std::uint8_t { Written, WriteFailed, WriteTimedOut, BackendSilent };
    Kind kind = Kind::Written;
    base::Error error;        // WriteFailed
    base::Duration waited{};  // WriteTimedOut, BackendSilent

    [[nodiscard]] static WriteOutcome written() { return {}; }
    [[nodiscard]] static WriteOutcome failed(base::Error e) { return {Kind::WriteFailed, std::move(e), {}}; }
    [[nodiscard]] static WriteOutcome timed_out(base::Duration waited) { return {Kind::WriteTimedOut, {}, waited}; }
    [[nodiscard]] static WriteOutcome silent(base::Duration waited) { return {Kind::BackendSilent, {}, waited}; }
};

// Nothing for a written message; otherwise logs why the write failed and
// gives the end of the connection: `SendFailed`, `SendTimeout` or `Silence`.
// `kind` is the message's "type" ("pong" for the JSON pong, "ws_pong" for a
// pong frame); an absent session is logged "-".
[[nodiscard]] std::optional<PumpEnd> judge_write_outcome(const WriteOutcome& outcome, std::string_view kind,
                                                         std::optional<std::string_view> session,
                                                         base::Duration send_limit);

}  // namespace halvern::transport::signaling
