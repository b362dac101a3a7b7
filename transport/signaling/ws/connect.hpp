#pragma once
// The client's two opening steps: a TCP connection to one address, and on
// it TLS (for "wss") and the WebSocket upgrade. Each may be dropped at any
// wait (cancelled); whatever socket it holds is then closed.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "transport/signaling/socket_address.hpp"
#include "transport/signaling/upgrade_request.hpp"
#include "transport/signaling/ws/web_socket.hpp"

namespace halvern::transport::signaling::ws {

// The roots a "wss" connection trusts: the system's, and any given here in
// PEM form (a test's own CA).
struct TlsTrust {
    bool system_roots = true;
    std::string extra_roots_pem;
};

// The client side of TLS with the roots of a `TlsTrust` loaded. Loading
// the system's roots reads and parses files: make it off the runtime's
// workers.
struct TlsClient;
[[nodiscard]] std::expected<std::shared_ptr<const TlsClient>, WsError> make_tls_client(const TlsTrust& trust);

struct TcpConnection {
    std::shared_ptr<void> socket;  // the connected socket, shared with what runs on it
    std::optional<SocketAddress> peer;
};

// Closes the connection's socket: whatever runs on it ends with an error.
void close_tcp(const TcpConnection& connection);

// A stream socket of the address's family, connected to it. No option is
// set on it.
[[nodiscard]] Awaitable<std::expected<TcpConnection, std::error_code>> tcp_connect(SocketAddress address);

// Wraps the connection in TLS when the scheme is "wss" (the server name sent
// and checked is the address's host; the certificate must chain to `trust`),
// keeps it plain for "ws" and refuses any other scheme; then writes the
// upgrade request and checks the answer.
[[nodiscard]] Awaitable<std::expected<WebSocket, WsError>> upgrade(TcpConnection connection,
                                                                   const UpgradeRequest& request,
                                                                   const TlsTrust& trust);
// The same with the TLS side made beforehand (none for "ws").
[[nodiscard]] Awaitable<std::expected<WebSocket, WsError>> upgrade(TcpConnection connection,
                                                                   const UpgradeRequest& request,
                                                                   std::shared_ptr<const TlsClient> tls);

}  // namespace halvern::transport::signaling::ws
