#include "transport/signaling/handshake_io.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "transport/signaling/detail/within.hpp"
#include "transport/signaling/log_target.hpp"
#include "transport/signaling/message_log.hpp"
#include "transport/signaling/send_message.hpp"

namespace halvern::transport::signaling {

namespace rt = base::rt;

std::string unreadable_frame_context(std::string_view text) {
    return "parse ws message: " + bounded_text(text, kQuotedFramePrefix);
}

rt::Awaitable<base::Result<void>> write_handshake_message(ws::WebSocket& socket, const AgentToServer& message,
                                                          base::Duration limit, rt::Timers& timers) {
    auto sent = co_await detail::within(
        timers.after(limit), [&] { return send_agent_message(socket, message); }, [&socket] { socket.close(); });
    if (sent) co_return std::move(*sent);
    const std::uint64_t limit_ms = whole_ms(limit);
    HLOG_DEBUG(kLogTarget, "signaling: a handshake write did not finish within the limit; the attempt is given up",
               {"kind", message.kind()}, {"limit_ms", limit_ms});
    co_return base::fail(
        fmt::format("{} not written within {} ms: the path takes nothing from this agent", message.kind(), limit_ms));
}

rt::Awaitable<std::expected<std::optional<ServerToAgent>, HandshakeError>> read_handshake_message(
    ws::WebSocket& socket, std::string_view awaiting, std::uint32_t& frames, base::Duration limit,
    rt::Timers& timers) {
    using Result = std::expected<std::optional<ServerToAgent>, HandshakeError>;
    for (;;) {
        // Each frame renews the deadline: the limit bounds the silence
        // between two frames, not the whole wait.
        auto item = co_await detail::within(
            timers.after(limit), [&] { return socket.read(); }, [&socket] { socket.close(); });
        if (!item) {
            HLOG_DEBUG(kLogTarget,
                       "signaling: nothing from the backend during the handshake for the limit: the connection opened "
                       "but delivers nothing",
                       {"awaiting", awaiting}, {"silent_ms", whole_ms(limit)}, {"frames", frames});
            co_return Result(std::unexpect, HandshakeSilent{std::string(awaiting), limit, frames});
        }
        if (*item && !**item) co_return std::optional<ServerToAgent>{};  // the stream ended
        if (frames != UINT32_MAX) ++frames;
        if (!*item) co_return Result(std::unexpect, base::Error(item->error().text(), item->error().io));
        ws::Item& frame = ***item;
        if (frame.kind == ws::Item::Kind::Close) co_return std::optional<ServerToAgent>{};
        if (frame.kind != ws::Item::Kind::Text) continue;  // binary, ping and pong frames are dropped

        auto message = deserialize_server_message(frame.payload);
        if (!message) {
            co_return Result(std::unexpect, base::Error(bounded_text(message.error(), kQuotedErrorPrefix))
                                                 .context(unreadable_frame_context(frame.payload)));
        }
        if (!message->is<ServerToAgent::Ping>()) co_return std::optional<ServerToAgent>(std::move(*message));
        HLOG_DEBUG(kLogTarget, "server ping during the handshake: answered, still waiting", {"awaiting", awaiting});
        const AgentToServer pong{AgentToServer::Pong{}};
        auto answered = co_await write_handshake_message(socket, pong, limit, timers);
        if (!answered) {
            co_return Result(std::unexpect, answered.error().context(fmt::format("pong while waiting for {}", awaiting)));
        }
    }
}

}  // namespace halvern::transport::signaling
