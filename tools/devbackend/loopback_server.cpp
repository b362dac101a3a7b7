#include "tools/devbackend/loopback_server.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <sstream>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace halvern::devbackend {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

namespace {

// Scripts read with a bound of real time, so that a client that misbehaves
// fails the test instead of hanging it.
void set_timeouts(tcp::socket& socket) {
    timeval tv{15, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

LoopbackServer::LoopbackServer(Script script, std::string host)
    : script_(std::move(script)), acceptor_(io_), host_(std::move(host)) {
    tcp::endpoint at(asio::ip::make_address(host_), 0);
    acceptor_.open(at.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    if (at.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(true));
    acceptor_.bind(at);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(tcp::endpoint(asio::ip::make_address(host_), port_), ec);  // wakes the accept
    thread_.join();
}

void LoopbackServer::run() {
    for (;;) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (stopping_ || ec) return;
        ++accepted_;
        set_timeouts(socket);
        try {
            script_(socket);
        } catch (const std::exception&) {
            // A script that fails stops serving that connection only.
        }
        boost::system::error_code ignored;
        socket.close(ignored);
        std::lock_guard lock(mutex_);
        ++done_;
        done_changed_.notify_all();
    }
}

bool LoopbackServer::wait_done(int n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return done_changed_.wait_for(lock, limit, [&] { return done_ >= n; });
}

std::uint16_t closed_port(const std::string& host) {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address(host), 0));
    return a.local_endpoint().port();
}

std::string read_request_head(tcp::socket& socket) {
    asio::streambuf buf;
    boost::system::error_code ec;
    std::size_t n = asio::read_until(socket, buf, "\r\n\r\n", ec);
    if (ec) return {};
    return std::string(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
}

void drain_until_closed(tcp::socket& socket) {
    std::array<char, 4096> chunk{};
    boost::system::error_code ec;
    while (!ec) socket.read_some(asio::buffer(chunk), ec);
}

void reset(tcp::socket& socket) {
    socket.set_option(asio::socket_base::linger(true, 0));
    boost::system::error_code ignored;
    socket.close(ignored);
}

struct ServerWs::Impl {
    using Plain = websocket::stream<tcp::socket&>;
    using Tls = websocket::stream<beast::ssl_stream<tcp::socket&>>;

    std::optional<asio::ssl::context> tls_context;
    std::variant<std::monostate, std::unique_ptr<Plain>, std::unique_ptr<Tls>> ws;
    std::string head;
    std::string server_name;
    std::mutex mutex;
    std::vector<std::string> pongs;

    template <class F>
    auto with(F f) {
        if (auto* p = std::get_if<std::unique_ptr<Plain>>(&ws)) return f(**p);
        return f(*std::get<std::unique_ptr<Tls>>(ws));
    }

    template <class Stream>
    void accept(Stream& stream, tcp::socket& socket) {
        stream.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) {
                std::lock_guard lock(mutex);
                pongs.emplace_back(payload);
            }
        });
        stream.auto_fragment(false);
        stream.read_message_max(0);  // the agent's large test messages are read (or drained) whole
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(stream.next_layer(), buffer, request);
        std::ostringstream out;
        out << request.base();
        head = out.str();
        (void)socket;
        stream.accept(request);
    }
};

ServerWs::ServerWs(tcp::socket& socket, const TestPki* pki) : impl_(std::make_unique<Impl>()) {
    if (!pki) {
        auto plain = std::make_unique<Impl::Plain>(socket);
        impl_->accept(*plain, socket);
        impl_->ws = std::move(plain);
        return;
    }
    impl_->tls_context.emplace(asio::ssl::context::tls_server);
    impl_->tls_context->use_certificate_chain(asio::buffer(pki->cert_pem));
    impl_->tls_context->use_private_key(asio::buffer(pki->key_pem), asio::ssl::context::pem);
    auto tls = std::make_unique<Impl::Tls>(socket, *impl_->tls_context);
    tls->next_layer().handshake(asio::ssl::stream_base::server);
    if (const char* name = SSL_get_servername(tls->next_layer().native_handle(), TLSEXT_NAMETYPE_host_name)) {
        impl_->server_name = name;
    }
    impl_->accept(*tls, socket);
    impl_->ws = std::move(tls);
}

ServerWs::~ServerWs() = default;

const std::string& ServerWs::request_head() const { return impl_->head; }

const std::string& ServerWs::server_name() const { return impl_->server_name; }

void ServerWs::text(const std::string& payload) {
    impl_->with([&](auto& ws) {
        ws.text(true);
        ws.write(asio::buffer(payload));
    });
}

void ServerWs::binary(const std::string& payload) {
    impl_->with([&](auto& ws) {
        ws.binary(true);
        ws.write(asio::buffer(payload));
    });
}

void ServerWs::ping(const std::string& payload) {
    impl_->with([&](auto& ws) { ws.ping(websocket::ping_data(payload.c_str())); });
}

void ServerWs::close(std::uint16_t code, const std::string& reason) {
    impl_->with([&](auto& ws) {
        boost::system::error_code ec;
        ws.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
    });
}

ServerWs::Read ServerWs::read() {
    return impl_->with([&](auto& ws) {
        Read r;
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        ws.read(buffer, ec);
        // A close frame that came is reported as the close, also when the
        // peer dropped the connection before our answer to it went out.
        if (ec == websocket::error::closed || (ec && ws.reason().code != websocket::close_code::none)) {
            r.kind = Read::Kind::Closed;
            auto reason = ws.reason();
            if (reason.code != websocket::close_code::none) r.close_code = static_cast<std::uint16_t>(reason.code);
            r.close_reason = std::string(reason.reason.data(), reason.reason.size());
            return r;
        }
        if (ec) return r;
        r.kind = ws.got_text() ? Read::Kind::Text : Read::Kind::Binary;
        r.payload = beast::buffers_to_string(buffer.data());
        return r;
    });
}

std::vector<std::string> ServerWs::pongs() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pongs;
}

}  // namespace halvern::devbackend
