#pragma once
// How one connection ended, as the run loop receives it, and what the loop
// reads from it: the verdict for the entry judge, the refusal it leaves and
// how long its link lived.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/orchestrator/agent/reconnect/error_codes.hpp"
#include "core/orchestrator/agent/reconnect/verdict.hpp"

namespace halvern::core::reconnect {

struct ConnectionOutcome {
    struct Failed {
        AttemptFailure failure;
    };
    struct Ended {
        transport::signaling::LinkEnd link;
    };
    // The connection was not served (a goodbye's hold): no lived time.
    struct NotServed {
        transport::signaling::LinkEnd link;
    };
    // A fatal error frame on the live link.
    struct Refused {
        std::string code;
        std::optional<std::string> message;
    };
    struct CommandsClosed {};
    struct RelayStopped {};
    std::variant<Failed, Ended, NotServed, Refused, CommandsClosed, RelayStopped> v;
};

// None for an outcome that stops the loop.
[[nodiscard]] std::optional<AttemptVerdict> verdict_of(const ConnectionOutcome& outcome, bool to_ru);

// How long a served link lived; none for one never served. Only `Ended`
// and `NotServed` count for the backoff.
[[nodiscard]] std::optional<base::Duration> lived_of(const ConnectionOutcome& outcome);

// The refusal the attempt leaves: a refused handshake among a failure's
// causes, or a fatal frame on the live link, judged by `on_error_frame`.
// Any other failure is logged as a session error under `endpoint` and
// leaves none.
[[nodiscard]] std::optional<FatalError> refusal_of(const ConnectionOutcome& outcome, std::string_view endpoint);

}  // namespace halvern::core::reconnect
