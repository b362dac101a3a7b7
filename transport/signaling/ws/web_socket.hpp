#pragma once
// One client WebSocket over TCP or TLS, after its upgrade. Reads give whole
// items (a message or a control frame), and nothing is answered on its own:
// pings, pongs and closes are the caller's to handle. Writes send one frame
// each. One read and one write may be pending at once, both started from
// the same strand.
//
// The close frame the peer is owed (the answer to its close, or the code of
// a failure of its stream) goes out as soon as no other frame is being
// written; after the peer's close nothing else is sent. Dropping the
// WebSocket closes the connection.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/random.hpp"
#include "base/runtime/async_fwd.hpp"
#include "transport/signaling/socket_address.hpp"
#include "transport/signaling/ws/frame_codec.hpp"

namespace halvern::transport::signaling::ws {

using base::rt::Awaitable;

namespace detail {
struct Connection;
}  // namespace detail

// The next item, nothing when the stream ended cleanly between frames, or
// why reading failed.
using ReadResult = std::expected<std::optional<Item>, WsError>;
using SendResult = std::expected<void, WsError>;

class WebSocket {
public:
    WebSocket();
    explicit WebSocket(std::shared_ptr<detail::Connection> connection);
    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;
    ~WebSocket();

    [[nodiscard]] bool is_open() const;
    // Whether the peer's close frame has been read (maybe not yet taken by
    // the reader's caller): from then on writes fail.
    [[nodiscard]] bool peer_closed() const;
    // The remote end of the TCP connection, as the system reports it.
    [[nodiscard]] std::optional<SocketAddress> peer() const;

    // The operations below refer to the connection, not to this object: one
    // that is still pending when the WebSocket goes ends with an error.
    [[nodiscard]] Awaitable<ReadResult> read();
    // One final frame of `op`: a text message, a pong, a close (after which
    // nothing else may be sent). The payload is taken at the call.
    [[nodiscard]] Awaitable<SendResult> send(Opcode op, std::string_view payload);
    [[nodiscard]] Awaitable<SendResult> send_close(std::uint16_t code, std::string_view reason);

    // The read side alone, for a reading task beside the writer; it does not
    // keep the connection open.
    class Reader {
    public:
        [[nodiscard]] Awaitable<ReadResult> read() const;

    private:
        friend class WebSocket;
        std::shared_ptr<detail::Connection> connection_;
    };
    [[nodiscard]] Reader reader() const;

    // Closes the connection now.
    void close();

private:
    std::shared_ptr<detail::Connection> connection_;
};

}  // namespace halvern::transport::signaling::ws
