#pragma once
// The agent's Allow signal as the supervisor reads and applies it: the read
// at every pass, the change of a session, and the read again right before
// every action on the game.

#include <memory>
#include <string_view>

#include "base/time.hpp"
#include "game-helper/record/log_file.hpp"
#include "game-helper/record/record.hpp"
#include "game-helper/supervisor/allow_reading.hpp"

namespace halvern::platform {
class NamedEvents;
}

namespace halvern::game_helper {

struct SupervisorState;


// Where `read_allow_signal` reads the event; set once at start-up (tests put
// a scripted source in). Until it is set the signal reads as absent.
void use_allow_signal_source(std::shared_ptr<platform::NamedEvents> events);

// The signal read afresh; nothing is kept between reads.
[[nodiscard]] AllowReading read_allow_signal();

// Applies a tick's reading: the change line, the session's start, the
// stand-down when it went off, the slow-tick rule while it stays on.
void apply_allow_change(SupervisorState& state, base::Instant now, AllowReading reading, HelperLog& log);

// Reads the signal again right before `action`; false (with `allowed`
// cleared) when it went off meanwhile and the action is not to be done.
[[nodiscard]] bool recheck_allow_signal(SupervisorState& state, base::Instant now, std::string_view action,
                                        HelperLog& log);

}  // namespace halvern::game_helper
