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

// Drops every queued entry and every held wheel, saying what went and why,
// then logs the account. Writes no report: the callers return the driver to
// neutral.
void drop_pending_typing(HidBackendState& state, std::string_view reason);

// Holds a wheel until the typing's modifiers are up; the oldest goes when
// 64 already wait.
void hold_wheel(HidBackendState& state, const protocol::input::Wheel& wheel);

// Sends the held wheels, oldest first, when queued input may proceed.
void send_held_wheels(DeviceRoute& route, base::Instant now);

// Sends everything queued at once, in order, with no waits; a message at
// the front gives the keyboard back to the viewer and sends its rest by
// Unicode.
void flush_queued_input(DeviceRoute& route, base::Instant now, std::string_view why);

// The "game text path" line: the driver when no reason is given, else
// Unicode for that reason; at debug when the path changed, else at trace.
void note_text_path(HidBackendState& state, std::optional<std::string_view> reason);

// A Caps Lock press went through the driver: the next message expects it
// toggled until the window shows it.
void note_driver_caps_lock(HidBackendState& state, base::Instant now);

// A message leaves the queue: its line, and its share into the account.
void finish_typing_job(HidBackendState& state, const TypingJob& job);

// Logs the burst's account, when it counted anything, and starts a new one.
void log_typing_account(HidBackendState& state);

// One pass of the worker with `now` fixed: the instant it wants to run
// again, or none when nothing is queued or watched.
[[nodiscard]] std::optional<base::Instant> type_queued_text(DeviceRoute& route, SystemHeldInput& held,
                                                            base::Instant now);

}  // namespace halvern::input
