#pragma once
// How long the run loop waits before its next attempt: the backoff (1, 2,
// 4 … 30 s, reset by a link that lived a minute), the wait drawn under it
// with SplitMix64, and the wait a refusal calls for, with the lines that
// tell a new refusal from the same one again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "core/orchestrator/agent/reconnect/error_codes.hpp"

namespace halvern::core::reconnect {

inline constexpr base::Duration kFirstBackoff = std::chrono::seconds(1);
inline constexpr base::Duration kMaxBackoff = std::chrono::seconds(30);
// A link that lived this many whole seconds starts the backoff again.
inline constexpr std::int64_t kLongLinkSeconds = 60;

// The waits as the logs name them: "backoff", "slow_retry", "until_owner",
// "goodbye_hold".
enum class AttemptWait { Backoff, SlowRetry, UntilOwner, GoodbyeHold };
[[nodiscard]] std::string_view wait_name(AttemptWait wait);

// One SplitMix64 step: advances the state and gives the mixed word.
[[nodiscard]] std::uint64_t splitmix64_next(std::uint64_t& state);

// A wait uniform from 0 to the whole backoff, both ends included, drawn in
// whole microseconds; a zero backoff gives 0 without moving the generator.
// Logs the wait.
[[nodiscard]] base::Duration draw_backoff_wait(std::uint64_t& state, base::Duration backoff);

// The ceiling after a backoff wait that ran out: twice, at most 30 s.
[[nodiscard]] base::Duration grow_backoff(base::Duration backoff);

// Whether a served link lived long enough to start the backoff again.
[[nodiscard]] bool resets_backoff(std::optional<base::Duration> lived);

// The backoff after a connection that ended (served or not): 1 s again
// after a link that lived a minute, else where it stood. Logs which.
[[nodiscard]] base::Duration backoff_after_link(base::Duration backoff, std::optional<base::Duration> lived);

// "15 min" for whole minutes, else "90 s".
[[nodiscard]] std::string format_interval(std::uint64_t seconds);

// What the last attempt left: the refusal it made (none when it failed some
// other way) and what is remembered between attempts.
struct RefusalContext {
    std::optional<std::string> was_published;  // the code of the refusal published before, if any
    std::size_t live_sessions = 0;
    base::Duration slow_retry = std::chrono::seconds(900);
};

// The wait after an attempt: `backoff` without a refusal, `until_owner` for
// `replaced`, `slow_retry` for any other fatal code. Logs the refusal as new
// or as the same again, and makes a new one the last one logged.
[[nodiscard]] AttemptWait judge_refusal(const std::optional<FatalError>& refusal,
                                        std::optional<FatalError>& last_logged, const RefusalContext& context);

}  // namespace halvern::core::reconnect
