#include "transport/signaling/send_message.hpp"

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>

namespace halvern::transport::signaling {

base::Error socket_error(std::string_view operation, const ws::WsError& error) {
    return base::Error(fmt::format("{}: {}", operation, error.text()), error.io);
}

base::rt::Awaitable<base::Result<void>> send_agent_message(ws::WebSocket& socket, const AgentToServer& message) {
    std::string text;
    text.reserve(128);
    if (auto written = serialize_agent_message(message, text); !written) co_return written;
    auto sent = co_await socket.send(ws::Opcode::Text, text);
    if (!sent) co_return base::fail(socket_error("ws send", sent.error()));
    co_return base::Result<void>{};
}

}  // namespace halvern::transport::signaling
