#pragma once
// The log line of every signalling message in and out, and the "type" of a
// frame that does not read as a message. The pump writes the lines of what
// it sends and of the heartbeat; a message in gets its line where the
// orchestrator takes it up, so that a session request's line is held with
// the request's other lines (and never reaches system.log when the request
// is not admitted).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::transport::signaling {

// "signaling message" with `dir` ("in" or "out"), `session` ("-" when none)
// and `kind`; at trace level for the heartbeat ("ping", "pong") and for an
// `unlogged` message, else debug.
void log_signaling_message(std::string_view dir, std::string_view kind, std::optional<std::string_view> session,
                           bool unlogged = false);

// How much of a reader's error a log line or an error text carries: the
// error quotes what it found, which may be most of a frame.
inline constexpr std::size_t kQuotedErrorPrefix = 1024;

// A text that came from the backend (or quotes it), whole up to `max_bytes`,
// else its first part and its size: "{prefix}… ({n} bytes)".
[[nodiscard]] std::string bounded_text(std::string_view text, std::size_t max_bytes);

// The "type" member of a JSON object text (only white space may follow the
// object), or "?" for anything else.
[[nodiscard]] std::string peek_message_type(std::string_view text);

}  // namespace halvern::transport::signaling
