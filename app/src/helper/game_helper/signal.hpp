#pragma once
// The Allow signal: the named event the helper tests on each tick and acts
// only while it is set. It is on while a connected viewer session shows the
// game in game-only mode and the installed helper matches the settings; a
// new session and every switch to off hold it off for at least 1.5 s, so
// the helper sees the change and starts afresh.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/helper/game_helper/handle.hpp"
#include "app/src/helper/game_helper/installation.hpp"
#include "game-helper/record/record.hpp"

namespace halvern::platform {
class NamedEvents;
}

namespace halvern::app::game_helper {

using halvern::game_helper::kAllowEventName;
inline constexpr base::Duration kOffHold = std::chrono::milliseconds(1500);

[[nodiscard]] SessionCount count_sessions(const std::vector<LiveSession>& sessions);
// The same count, the very one kept in `last` when `sessions` is the list
// counted last time (same ids, flags and order); `last` then keeps this list.
[[nodiscard]] std::shared_ptr<const SessionCount> count_sessions(std::vector<LiveSession> sessions,
                                                                 Guarded<CountedSessions>& last);

// Why the signal must stay off, or none when it may be on.
[[nodiscard]] std::optional<std::string> signal_condition(bool helper_on, bool game_only, InstallVerdict verdict,
                                                          const SessionCount& sessions);

// " [{reason}]", or nothing for an empty reason.
[[nodiscard]] std::string reason_suffix(std::string_view reason);

struct SignalOutcome {
    bool on = false;
    std::string why;
};
// The step under the signal lock (held by the caller): decides, applies and
// logs. `why` and `seen` are left for the caller to store.
[[nodiscard]] SignalOutcome signal_step(SignalState& state, const SessionCount& sessions,
                                        const std::optional<std::string>& condition, std::string_view reason,
                                        base::Instant began);

// Made once by the set-up hook, after the single-instance check: reset
// whether new or not, and kept in the handle (none when it failed).
void make_allow_signal(GameHelperHandle& handle, platform::NamedEvents& events);

}  // namespace halvern::app::game_helper
