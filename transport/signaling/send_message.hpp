#pragma once
// Writing one agent message on the WebSocket: serialise, one text frame,
// flushed. No time limit of its own: callers bound it.

#include "base/error.hpp"
#include "base/runtime/async_fwd.hpp"
#include "transport/signaling/messages/agent_message.hpp"
#include "transport/signaling/ws/web_socket.hpp"

namespace halvern::transport::signaling {

// The serialiser's error unchanged, or "ws send: {}" over the socket's.
[[nodiscard]] base::rt::Awaitable<base::Result<void>> send_agent_message(ws::WebSocket& socket,
                                                                         const AgentToServer& message);

// "{prefix}: {the socket error's text}".
[[nodiscard]] base::Error socket_error(std::string_view operation, const ws::WsError& error);

}  // namespace halvern::transport::signaling
