#pragma once
// The verdict of one finished attempt for the entry judge: a sentence and a
// path weight, from how the attempt failed before it was served, or from how
// its served link ended.

#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "core/state/config/server_entry.hpp"
#include "transport/signaling/failures.hpp"
#include "transport/signaling/pump/link_state.hpp"

namespace halvern::core::reconnect {

using AttemptVerdict = entry::AttemptOutcome;

using TypedFailure = std::variant<transport::signaling::ConnectFailed, transport::signaling::HandshakeSilent,
                                  transport::signaling::HandshakeRefused>;

// An attempt that failed before it was served: the error as text and the
// typed failures of its chain, outermost first.
struct AttemptFailure {
    base::Error error;
    std::vector<TypedFailure> typed;
};

// Looks for the first `ConnectFailed`, then the first `HandshakeSilent`,
// then the first `HandshakeRefused`; an error with none of them is judged
// neutral.
[[nodiscard]] AttemptVerdict classify_attempt_failure(const AttemptFailure& failure, bool to_ru);

// A served link's end; `served` false for a connection that ended before it
// was served (it holds no lived time).
[[nodiscard]] AttemptVerdict verdict_of_link(const transport::signaling::LinkEnd& end, bool served);

// A fatal error frame on the live connection.
[[nodiscard]] AttemptVerdict verdict_of_refused(std::string_view code);

}  // namespace halvern::core::reconnect
