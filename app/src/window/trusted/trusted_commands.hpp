#pragma once
// The page's changes to the trusted-devices list: each command checks the
// form of its ids, window token, role and repair action, sends one request
// to the orchestrator and waits at most 3 s for its answer. Refusals reach
// the page as their code's text; the three removals answer their count.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/ground/commands/dispatcher.hpp"
#include "base/runtime/timers.hpp"
#include "core/orchestrator/agent/agent.hpp"

namespace halvern::app::trusted {

using core::agent::TrustedAsk;
using core::agent_text::TrustedRefusal;

inline constexpr auto kAnswerWait = std::chrono::seconds(3);

// Done with the count the operation removed, or the refusal.
using TrustedOutcome = std::expected<std::uint32_t, TrustedRefusal>;

// Sends the request and waits for its answer: "slow" past 3 s, "refused"
// when the orchestrator has stopped or dropped it.
[[nodiscard]] base::rt::Awaitable<TrustedOutcome> ask_trusted(core::agent::AgentControl control, TrustedAsk ask,
                                                              std::string command, base::rt::Timers& timers);

// A decimal unsigned 64-bit number with an optional "+", or none (logged
// when a text was there).
[[nodiscard]] std::optional<std::uint64_t> parse_window_token(std::string_view command,
                                                              const std::optional<std::string>& text);

void register_trusted_commands(commands::Dispatcher& dispatcher, base::rt::Timers& timers);

}  // namespace halvern::app::trusted
