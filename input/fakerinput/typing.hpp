#pragma once
// The typing worker's pass over the input queue: waiting events replayed
// through the device router at their not-before instants, or keeping the
// spacing they arrived with (gaps capped at 1 s); the button watch looked
// at on the way; wheels held while typing held keys sent once the queue
// lets them; and the drop of everything pending with its account line.
// Everything here runs under the backend lock.

#include <optional>
#include <string_view>

#include "base/time.hpp"
#include "input/fakerinput/channel.hpp"
#include "input/fakerinput/router.hpp"

namespace halvern::input {

// At most this many wheels wait for the typing's modifiers.
inline constexpr std::size_t kMaxHeldWheels = 64;

// Drops every queued entry and every held wheel, saying what went and why.
// Writes no report: the callers return the driver to neutral.
void drop_pending_typing(HidBackendState& state, std::string_view reason);

// Holds a wheel until the typing's modifiers are up; the oldest goes when
// 64 already wait.
void hold_wheel(HidBackendState& state, const protocol::input::Wheel& wheel);

// Sends the held wheels, oldest first, when queued input may proceed.
void send_held_wheels(DeviceRoute& route, base::Instant now);

// Sends everything queued at once, in order, with no waits.
void flush_queued_input(DeviceRoute& route, base::Instant now, std::string_view why);

// One pass of the worker with `now` fixed: the instant it wants to run
// again, or none when nothing is queued or watched.
[[nodiscard]] std::optional<base::Instant> type_queued_text(DeviceRoute& route, SystemHeldInput& held,
                                                            base::Instant now);

}  // namespace halvern::input
