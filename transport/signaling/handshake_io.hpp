#pragma once
// The handshake's reads and writes on a freshly opened connection, while the
// server connection alone uses the socket: one agent message written under a
// limit, and the next server message read under the silence limit with the
// server's pings answered on the way.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime/async_fwd.hpp"
#include "base/runtime/timers.hpp"
#include "transport/signaling/failures.hpp"
#include "transport/signaling/messages/agent_message.hpp"
#include "transport/signaling/messages/server_message.hpp"
#include "transport/signaling/ws/web_socket.hpp"

namespace halvern::transport::signaling {

// What of a frame that does not read goes into the error text, so that a log
// line of it stays bounded.
inline constexpr std::size_t kQuotedFramePrefix = 256;

// Writes `message` within `limit`; the send's own error, or "{kind} not
// written within {limit_ms} ms: the path takes nothing from this agent".
[[nodiscard]] base::rt::Awaitable<base::Result<void>> write_handshake_message(ws::WebSocket& socket,
                                                                              const AgentToServer& message,
                                                                              base::Duration limit,
                                                                              base::rt::Timers& timers);

// The next server message other than `ping` (answered with `pong` on the
// way); none when the server ended the connection (a close frame or the end
// of the stream). `frames` counts every item the socket gave, stopping at its
// largest value; `limit` bounds the silence between two frames. `awaiting`
// ("challenge", "agent_ready") only labels logs and errors.
[[nodiscard]] base::rt::Awaitable<std::expected<std::optional<ServerToAgent>, HandshakeError>> read_handshake_message(
    ws::WebSocket& socket, std::string_view awaiting, std::uint32_t& frames, base::Duration limit,
    base::rt::Timers& timers);

// "parse ws message: {text}", the frame's text cut to a bounded prefix (the
// reader's error under it is bounded too).
[[nodiscard]] std::string unreadable_frame_context(std::string_view text);

}  // namespace halvern::transport::signaling
