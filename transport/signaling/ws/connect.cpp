/*
 * Opens a client WebSocket in stages: tcp_connect gives a connected socket, and upgrade() runs the
 * TLS handshake on it for "wss", exchanges the HTTP upgrade and wraps the result in a WebSocket.
 * Both schemes share exchange_upgrade, which also returns the bytes read past the answer's head;
 * these must reach the frame reader before anything else is read. Failures come back as values,
 * and the TLS context can be made once and passed to several upgrades.
 */
#include "transport/signaling/ws/connect.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "transport/signaling/ws/detail/connection.hpp"
#include "transport/signaling/ws/http_upgrade.hpp"

namespace halvern::transport::signaling::ws {

namespace {

using detail::asio::as_tuple;
using detail::asio::use_awaitable;
using detail::tcp;
namespace asio = detail::asio;
// With as_tuple an operation returns its error code as part of the result instead of throwing,
// hence the structured bindings at the waits below.
constexpr auto kAsTuple = as_tuple(use_awaitable);

}  // namespace

// Defined here and only declared in the header, so that users of the header need no TLS headers.
// The context is shared because a connection keeps it for as long as it lives.
struct TlsClient {
    std::shared_ptr<asio::ssl::context> context;
};

namespace {

// Loads the roots into a new client context. If `trust` names no roots at all, the context is
// still made, but then no server's certificate can be verified.
std::expected<std::shared_ptr<asio::ssl::context>, WsError> make_tls_context(const TlsTrust& trust) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    if (trust.system_roots) {
        ctx->set_default_verify_paths(ec);
        if (ec) return std::unexpected(WsError::of(WsErrorKind::Tls, "the system's roots: " + ec.message()));
    }
    if (!trust.extra_roots_pem.empty()) {
        ctx->add_certificate_authority(asio::buffer(trust.extra_roots_pem), ec);
        if (ec) return std::unexpected(WsError::of(WsErrorKind::Tls, "the given roots: " + ec.message()));
    }
    // OpenSSL's default for a client is not to verify, so without this the handshake would accept
    // any certificate and the roots would have no effect.
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
}

// Sends the request on `stream` and reads the answer's head; what came after
// the head is the start of the frame stream.
template <class Stream>
Awaitable<std::expected<std::string, WsError>> exchange_upgrade(Stream& stream, const UpgradeRequest& request) {
    // The buffer only points at the text, so the string must live in this frame until the write
    // has ended.
    std::string text = request.http_text();
    auto [wec, written] = co_await asio::async_write(stream, asio::buffer(text), kAsTuple);
    (void)written;
    if (wec) co_return std::unexpected(detail::to_ws_error(wec));
    std::string received;
    std::array<char, 4096> chunk{};
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kAsTuple);
        if (ec) {
            // The stream ended before the answer was complete.
            if (detail::is_end_of_stream(ec)) co_return std::unexpected(WsError::protocol(kHandshakeNotFinished));
            co_return std::unexpected(detail::to_ws_error(ec));
        }
        received.append(chunk.data(), n);
        // The whole text received so far is checked again after each read, since the head may
        // arrive in pieces. An empty result means it is still incomplete; otherwise the value is
        // the offset just past it. With 140 bytes received and a head of 129, the last 11 are
        // returned as frame data.
        auto checked = check_upgrade_response(received, request.key);
        if (!checked) co_return std::unexpected(checked.error());
        if (*checked) co_return received.substr(**checked);
    }
}

}  // namespace

std::expected<std::shared_ptr<const TlsClient>, WsError> make_tls_client(const TlsTrust& trust) {
    auto context = make_tls_context(trust);
    if (!context) return std::unexpected(context.error());
    return std::make_shared<const TlsClient>(TlsClient{std::move(*context)});
}

Awaitable<std::expected<TcpConnection, std::error_code>> tcp_connect(SocketAddress address) {
    auto socket = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
    auto endpoint = detail::to_endpoint(address);
    // The socket was not opened before; async_connect opens it with the endpoint's protocol, so
    // IPv4 and IPv6 need no separate code.
    auto [ec] = co_await socket->async_connect(endpoint, kAsTuple);
    if (ec) co_return std::unexpected(std::error_code(ec));
    auto peer = detail::remote_of(*socket);
    co_return TcpConnection{std::move(socket), peer};
}

void close_tcp(const TcpConnection& connection) {
    if (!connection.socket) return;
    boost::system::error_code ignored;
    // The header keeps the socket as a void pointer; the cast is right only because tcp_connect
    // stored a tcp::socket in it. This form of close reports through the error code and does not
    // throw.
    static_cast<tcp::socket*>(connection.socket.get())->close(ignored);
}

// Makes a TLS client for this one connection, inside the coroutine, so loading the roots holds up
// the thread that runs it. Other schemes pass on a null client, and the overload below decides
// whether they are allowed.
Awaitable<std::expected<WebSocket, WsError>> upgrade(TcpConnection connection, const UpgradeRequest& request,
                                                     const TlsTrust& trust) {
    std::shared_ptr<const TlsClient> tls;
    if (request.url.scheme == "wss") {
        auto made = make_tls_client(trust);
        if (!made) co_return std::unexpected(made.error());
        tls = std::move(*made);
    }
    co_return co_await upgrade(std::move(connection), request, std::move(tls));
}

Awaitable<std::expected<WebSocket, WsError>> upgrade(TcpConnection connection, const UpgradeRequest& request,
                                                     std::shared_ptr<const TlsClient> tls) {
    auto socket = std::static_pointer_cast<tcp::socket>(connection.socket);
    const auto& url = request.url;
    if (url.scheme == "ws") {
        auto head_rest = co_await exchange_upgrade(*socket, request);
        if (!head_rest) co_return std::unexpected(head_rest.error());
        auto c = std::make_shared<detail::Connection>(std::move(socket));
        // The server may send its first frames together with the answer; without this feed they
        // would be lost.
        c->reader.feed(*head_rest);
        co_return WebSocket(std::move(c));
    }
    if (url.scheme != "wss") co_return std::unexpected(WsError::of(WsErrorKind::Url, "URL scheme not supported"));

    if (!tls) co_return std::unexpected(WsError::of(WsErrorKind::Tls, "no TLS client was made"));
    auto context = tls->context;
    // The stream works on this same socket object and uses the context, so both are handed to the
    // Connection along with it.
    auto stream = std::make_unique<detail::TlsStream>(*socket, *context);
    // Only whether the host parses as an address matters here, so the port is a dummy 0.
    auto ip = SocketAddress::from_ip(url.host, 0);
    // "Clients MUST use the Server Name Indication extension"; a literal
    // address is not a name and is not sent (RFC 6066 section 3).
    if (!ip && !SSL_set_tlsext_host_name(stream->native_handle(), url.host.c_str())) {
        co_return std::unexpected(WsError::of(WsErrorKind::Tls, "the server name could not be set"));
    }
    // The name must be one of the certificate's subjectAltNames: like the
    // browsers, never the subject's common name, and a wildcard only as a
    // whole left-most label.
    SSL* ssl = stream->native_handle();
    // The expected name or address has to be set before the handshake, because it is checked there
    // together with the chain. A mismatch then appears as a handshake error.
    if (ip) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) != 1) {
            co_return std::unexpected(WsError::of(WsErrorKind::Tls, "the server address could not be set"));
        }
    } else {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl, url.host.c_str()) != 1) {
            co_return std::unexpected(WsError::of(WsErrorKind::Tls, "the server name could not be set"));
        }
    }
    auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::client, kAsTuple);
    if (hec) {
        if (detail::is_end_of_stream(hec)) co_return std::unexpected(WsError::protocol(kHandshakeNotFinished));
        co_return std::unexpected(detail::to_ws_error(hec));
    }
    // The request is sent only after the handshake has succeeded, so a server whose certificate
    // was refused never sees it.
    auto head_rest = co_await exchange_upgrade(*stream, request);
    if (!head_rest) co_return std::unexpected(head_rest.error());
    auto c = std::make_shared<detail::Connection>(std::move(socket), std::move(context), std::move(stream));
    c->reader.feed(*head_rest);
    co_return WebSocket(std::move(c));
}

}  // namespace halvern::transport::signaling::ws
