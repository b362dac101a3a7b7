/*
 * Carries WebSocket frames over one TCP or TLS stream, as coroutines around a shared connection. A
 * read first takes what the frame reader already holds and waits on the stream only when that is
 * not enough; a write encodes one masked frame and awaits its sending. The two sides meet in
 * closed, close_sent, close_received, write_in_flight and owed_close, which are used without a
 * lock, so both must run on one strand. Each coroutine holds its own shared_ptr to the connection,
 * so one still pending after close() finds valid state and ends with an error.
 */
#include "transport/signaling/ws/web_socket.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "transport/signaling/ws/detail/connection.hpp"

namespace halvern::transport::signaling::ws {

namespace asio = boost::asio;

namespace detail {

namespace {
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

MaskKey fresh_mask(base::RandomSource& random) {
    MaskKey mask{};
    // "the masking key MUST be derived from a strong source of entropy"; a
    // source that fails leaves the frame unmasked in effect, which hurts no
    // one but the proxies masking protects.
    (void)random.fill(mask);
    return mask;
}
}  // namespace

// For IPv4 only the first 4 bytes are filled, so v6 has to be looked at before bytes is read.
SocketAddress to_address(const tcp::endpoint& endpoint) {
    SocketAddress a;
    a.port = endpoint.port();
    if (endpoint.address().is_v4()) {
        auto b = endpoint.address().to_v4().to_bytes();
        std::copy(b.begin(), b.end(), a.bytes.begin());
    } else {
        a.v6 = true;
        auto v6 = endpoint.address().to_v6();
        auto b = v6.to_bytes();
        std::copy(b.begin(), b.end(), a.bytes.begin());
        // A link-local IPv6 address is ambiguous without its scope; to_endpoint puts it back.
        a.scope_id = v6.scope_id();
    }
    return a;
}

tcp::endpoint to_endpoint(const SocketAddress& address) {
    if (!address.v6) {
        asio::ip::address_v4::bytes_type b{};
        std::copy_n(address.bytes.begin(), 4, b.begin());
        return {asio::ip::address_v4(b), address.port};
    }
    asio::ip::address_v6::bytes_type b{};
    std::copy_n(address.bytes.begin(), 16, b.begin());
    return {asio::ip::address_v6(b, address.scope_id), address.port};
}

std::optional<SocketAddress> remote_of(const tcp::socket& socket) {
    boost::system::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) return std::nullopt;
    return to_address(endpoint);
}

bool is_end_of_stream(const boost::system::error_code& ec) {
    // A TLS peer that drops the connection without a close_notify gives stream_truncated. It
    // counts as an end like a plain eof, and read_from then judges both by whether a frame was
    // cut.
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

WsError to_ws_error(const boost::system::error_code& ec) {
    if (ec.category() == asio::error::get_ssl_category()) return WsError::of(WsErrorKind::Tls, ec.message());
    return WsError::io_error(ec);
}

// The address is asked for now because a closed socket can no longer report it; peer() thus still
// answers after the connection is shut.
Connection::Connection(std::shared_ptr<tcp::socket> s) : socket(std::move(s)) { peer = remote_of(*socket); }

Connection::Connection(std::shared_ptr<tcp::socket> s, std::shared_ptr<asio::ssl::context> context,
                       std::unique_ptr<TlsStream> stream)
    : socket(std::move(s)), tls_context(std::move(context)), tls(std::move(stream)) {
    peer = remote_of(*socket);
}

void Connection::start_close(std::uint16_t code, bool with_code, const asio::any_io_executor& executor) {
    if (closed || close_sent) return;
    if (write_in_flight) {
        // Starting now would mix the close's bytes into the frame being written, so it is left for
        // write_frame to send afterwards. The first one owed stays: a later call does not replace
        // its code.
        if (!owed_close) owed_close = OwedClose{code, with_code};
        return;
    }
    close_sent = true;
    owed_close.reset();
    auto frame = std::make_shared<std::string>();
    encode_frame(*frame, Opcode::Close, with_code ? close_payload(code, {}) : std::string{}, fresh_mask(random));
    // The handler holds both the frame and the connection, since nobody awaits this write and asio
    // needs the buffer and the stream alive until it completes.
    auto done = asio::bind_executor(executor, [self = shared_from_this(), frame](const boost::system::error_code&,
                                                                                 std::size_t) {
        self->write_in_flight = false;
    });
    write_in_flight = true;
    if (tls) {
        asio::async_write(*tls, asio::buffer(*frame), std::move(done));
    } else {
        asio::async_write(*socket, asio::buffer(*frame), std::move(done));
    }
}

void Connection::send_owed_close(const asio::any_io_executor& executor) {
    if (!owed_close) return;
    const OwedClose owed = *owed_close;
    // start_close checks closed and close_sent again, so nothing goes out if the connection was
    // shut while the close was waiting.
    start_close(owed.code, owed.with_code, executor);
}

void Connection::shut() {
    if (closed) return;
    // Set before the socket is closed: pending operations complete with an error afterwards, and
    // their coroutines look at this flag to report AlreadyClosed.
    closed = true;
    boost::system::error_code ignored;
    lowest().close(ignored);
}

}  // namespace detail

WebSocket::WebSocket() = default;
WebSocket::WebSocket(std::shared_ptr<detail::Connection> connection) : connection_(std::move(connection)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
    if (this != &other) {
        // The old connection is shut first, so that operations pending on it end instead of
        // waiting on a socket no WebSocket owns.
        close();
        connection_ = std::move(other.connection_);
    }
    return *this;
}
WebSocket::~WebSocket() { close(); }

// Tells only whether the connection was shut here. After a close handshake or a failed read it
// stays true until close() runs.
bool WebSocket::is_open() const { return connection_ && !connection_->closed; }

bool WebSocket::peer_closed() const { return connection_ && connection_->close_received; }

std::optional<SocketAddress> WebSocket::peer() const {
    return connection_ ? connection_->peer : std::nullopt;
}

void WebSocket::close() {
    if (connection_) connection_->shut();
}

namespace {

Awaitable<ReadResult> read_from(std::shared_ptr<detail::Connection> c) {
    if (!c || c->closed) co_return std::unexpected(WsError::of(WsErrorKind::AlreadyClosed));
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // One stream read can bring several frames, so the reader is asked before the socket. It
        // answers with an error, an item, or an empty optional when it needs more bytes.
        auto next = c->reader.next();
        if (!next) {
            c->start_close(c->reader.failure_close_code(), true, executor);
            co_return std::unexpected(next.error());
        }
        if (*next) {
            if ((*next)->kind == Item::Kind::Close) {
                // "If an endpoint receives a Close frame and did not previously
                // send a Close frame, the endpoint MUST send a Close frame in
                // response", echoing its code.
                c->close_received = true;
                // A close that came without a code is answered with an empty payload; the 0 is
                // just a filler that with_code keeps off the wire.
                c->start_close((*next)->close_code.value_or(0), (*next)->close_code.has_value(), executor);
            }
            co_return std::move(*next);
        }
        // Reached on a read after the one that returned the close item: with 1000 received, the
        // first read gives that item and the next gives ConnectionClosed, without waiting on the
        // socket.
        if (c->close_received) co_return std::unexpected(WsError::of(WsErrorKind::ConnectionClosed));
        auto buffer = asio::buffer(c->read_buffer);
        auto [ec, n] = c->tls ? co_await c->tls->async_read_some(buffer, detail::kAsTuple)
                              : co_await c->socket->async_read_some(buffer, detail::kAsTuple);
        // Checked before ec, as shutting the socket makes this read fail too, and that would
        // otherwise look like an IO error.
        if (c->closed) co_return std::unexpected(WsError::of(WsErrorKind::AlreadyClosed));
        if (ec) {
            if (detail::is_end_of_stream(ec)) {
                if (c->reader.at_boundary()) co_return std::nullopt;
                co_return std::unexpected(WsError::protocol(kResetWithoutClosingHandshake));
            }
            co_return std::unexpected(detail::to_ws_error(ec));
        }
        c->reader.feed(std::span<const std::uint8_t>(c->read_buffer.data(), n));
    }
}

Awaitable<SendResult> write_frame(std::shared_ptr<detail::Connection> c, std::shared_ptr<std::string> frame,
                                  bool is_close) {
    if (!c || c->closed) co_return std::unexpected(WsError::of(WsErrorKind::AlreadyClosed));
    // "The application MUST NOT send any more data frames after sending a
    // Close frame."
    if (c->close_sent) co_return std::unexpected(WsError::of(WsErrorKind::AlreadyClosed, "a close frame was sent"));
    // Nor after the peer's close, even while the answer to it waits for the
    // write in flight: the peer reads nothing more.
    if (c->close_received) {
        co_return std::unexpected(WsError::of(WsErrorKind::AlreadyClosed, "the peer has sent its close frame"));
    }
    if (c->write_in_flight) co_return std::unexpected(WsError::protocol("a write is already in flight"));
    // Set before the write is awaited, so that a peer's close read meanwhile does not queue a
    // second close frame.
    if (is_close) c->close_sent = true;
    c->write_in_flight = true;
    auto [ec, n] = c->tls ? co_await asio::async_write(*c->tls, asio::buffer(*frame), detail::kAsTuple)
                          : co_await asio::async_write(*c->socket, asio::buffer(*frame), detail::kAsTuple);
    (void)n;
    c->write_in_flight = false;
    // This has to follow the clearing of write_in_flight, or start_close would just put the close
    // back in owed_close.
    c->send_owed_close(co_await asio::this_coro::executor);
    if (c->closed) co_return std::unexpected(WsError::of(WsErrorKind::AlreadyClosed));
    if (ec) co_return std::unexpected(detail::to_ws_error(ec));
    co_return SendResult{};
}

}  // namespace

Awaitable<ReadResult> WebSocket::read() { return read_from(connection_); }

Awaitable<ReadResult> WebSocket::Reader::read() const { return read_from(connection_); }

WebSocket::Reader WebSocket::reader() const {
    Reader r;
    r.connection_ = connection_;
    return r;
}

Awaitable<SendResult> WebSocket::send(Opcode op, std::string_view payload) {
    auto frame = std::make_shared<std::string>();
    // Encoding happens here, outside the coroutine, so the payload need not outlive the call.
    // Without a connection the frame stays empty and write_frame refuses it.
    if (connection_) encode_frame(*frame, op, payload, detail::fresh_mask(connection_->random));
    return write_frame(connection_, std::move(frame), op == Opcode::Close);
}

Awaitable<SendResult> WebSocket::send_close(std::uint16_t code, std::string_view reason) {
    return send(Opcode::Close, close_payload(code, reason));
}

}  // namespace halvern::transport::signaling::ws
