#pragma once
// The socket under a WebSocket: plain TCP or TLS over TCP. Only the .cpp
// files of the client include this (it pulls Asio and OpenSSL in).

#include <array>
#include <memory>
#include <optional>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/random.hpp"
#include "transport/signaling/socket_address.hpp"
#include "transport/signaling/ws/frame_codec.hpp"

namespace halvern::transport::signaling::ws::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket&>;

[[nodiscard]] SocketAddress to_address(const tcp::endpoint& endpoint);
[[nodiscard]] tcp::endpoint to_endpoint(const SocketAddress& address);
// The remote end of a connected socket, when the system tells it.
[[nodiscard]] std::optional<SocketAddress> remote_of(const tcp::socket& socket);

// Whether an error is the end of the stream (plain, or TLS without its
// closing message).
[[nodiscard]] bool is_end_of_stream(const boost::system::error_code& ec);
// A socket or TLS error as the client reports it.
[[nodiscard]] WsError to_ws_error(const boost::system::error_code& ec);

struct Connection : std::enable_shared_from_this<Connection> {
    // A plain connection, or one under TLS whose stream runs on `socket`.
    explicit Connection(std::shared_ptr<tcp::socket> socket);
    Connection(std::shared_ptr<tcp::socket> socket, std::shared_ptr<asio::ssl::context> context,
               std::unique_ptr<TlsStream> stream);

    [[nodiscard]] tcp::socket& lowest() { return *socket; }

    // Starts writing a close frame without waiting for it, unless one was
    // sent: the answer to the peer's close, or the code of a failure of its
    // stream. While another frame is being written it is owed, and goes as
    // soon as that write ends. `executor` is the caller's (its strand): the
    // write's steps run there, as every other operation on the connection.
    void start_close(std::uint16_t code, bool with_code, const asio::any_io_executor& executor);
    // Sends the close frame owed since a write was in flight, if any.
    void send_owed_close(const asio::any_io_executor& executor);
    // Closes the TCP connection; pending operations end with an error.
    void shut();

    std::shared_ptr<tcp::socket> socket;
    std::shared_ptr<asio::ssl::context> tls_context;  // outlives the stream
    std::unique_ptr<TlsStream> tls;
    std::optional<SocketAddress> peer;
    FrameReader reader;
    std::array<std::uint8_t, 16 * 1024> read_buffer{};
    base::RandomSource& random = base::system_random();
    bool write_in_flight = false;
    struct OwedClose {
        std::uint16_t code = 0;
        bool with_code = false;
    };
    std::optional<OwedClose> owed_close;
    bool close_sent = false;
    bool close_received = false;
    bool closed = false;
};

}  // namespace halvern::transport::signaling::ws::detail
