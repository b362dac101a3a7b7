#include "tools/devbackend/update_server.hpp"

#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/state/config/server_hosts.hpp"
#include "tools/devbackend/port_taken.hpp"
#include "tools/devbackend/test_pki.hpp"

namespace halvern::devbackend {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

// The generated body repeats with this period (a prime, so that chunk
// boundaries never line up with it); sends are slices of one table.
constexpr std::size_t kPatternPeriod = 1'048'573;
constexpr std::size_t kSendChunk = 256 * 1024;

std::uint8_t pattern_byte(std::uint64_t k) {
    std::uint64_t x = k * 0x9E3779B97F4A7C15ULL;
    x ^= x >> 29;
    return static_cast<std::uint8_t>(x >> 24);
}

const std::vector<std::uint8_t>& pattern_table() {
    static const std::vector<std::uint8_t> table = [] {
        std::vector<std::uint8_t> t(kPatternPeriod + kSendChunk);
        for (std::size_t i = 0; i < t.size(); ++i) t[i] = pattern_byte(i % kPatternPeriod);
        return t;
    }();
    return table;
}

std::string standard_reason(unsigned status) {
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    if (reason.empty() || reason == "<unknown-status>") return "Unknown";
    return std::string(reason);
}

}  // namespace

UpdateAnswer redirect_to(std::string location, unsigned status) {
    UpdateAnswer a;
    a.status = status;
    a.location = std::move(location);
    return a;
}

std::vector<std::uint8_t> generated_bytes(std::uint64_t n) {
    const auto& table = pattern_table();
    std::vector<std::uint8_t> out(n);
    for (std::uint64_t i = 0; i < n; ++i) out[i] = table[i % kPatternPeriod];
    return out;
}

struct UpdateServer::Impl {
    explicit Impl(UpdateServerOptions o) : options(std::move(o)) {
        std::vector<std::string> names = options.names;
        if (names.empty()) {
            names = {"DNS:" + std::string(core::production_host()), "DNS:" + std::string(core::ru_entry_host()),
                     std::string("DNS:") + kOtherUpdateHost, "IP:127.0.0.1"};
        }
        pki = make_test_pki(names, "halvern test update server");
        tls.use_certificate_chain(asio::buffer(pki.cert_pem));
        tls.use_private_key(asio::buffer(pki.key_pem), asio::ssl::context::pem);
        tcp::endpoint at(asio::ip::make_address("127.0.0.1"), options.port);
        acceptor.open(at.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        bind_and_listen(acceptor, at);
        port = acceptor.local_endpoint().port();
        (void)pattern_table();
        asio::co_spawn(io, accept_loop(), asio::detached);
        thread = std::thread([this] { io.run(); });
    }
    ~Impl() {
        io.stop();
        if (thread.joinable()) thread.join();
    }

    awaitable<void> accept_loop() {
        for (;;) {
            error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            socket.set_option(tcp::no_delay(true), ec);
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }

    std::optional<UpdateAnswer> answer_for(const std::string& path,
                                           const http::request<http::string_body>& request) {
        std::lock_guard lock(mutex);
        ++total;
        auto& seen = headers[path];
        std::map<std::string, std::string> fields;
        for (const auto& f : request) {
            std::string name(f.name_string());
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            fields[name] = std::string(f.value());
        }
        seen.push_back(std::move(fields));
        auto found = answers.find(path);
        if (found == answers.end()) return std::nullopt;
        return found->second;
    }

    awaitable<bool> write_all(asio::ssl::stream<tcp::socket>& stream, const std::uint8_t* data, std::size_t n) {
        error_code ec;
        co_await asio::async_write(stream, asio::buffer(data, n), asio::redirect_error(use_awaitable, ec));
        co_return !ec;
    }

    awaitable<void> serve(tcp::socket socket) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
        error_code ec;
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            co_await http::async_read(stream, buffer, request, asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            std::string target(request.target());
            std::string path = target.substr(0, target.find('?'));
            auto scripted = answer_for(path, request);
            UpdateAnswer answer;
            if (scripted) {
                answer = std::move(*scripted);
            } else {
                answer.status = 404;
                answer.body = "no such path\n";
            }
            bool keep_alive = request.keep_alive() && answer.length != UpdateAnswer::Length::Absent &&
                              !answer.close_after;
            const std::uint64_t body_size = answer.generated ? answer.generated : answer.body.size();
            std::string head = fmt::format("HTTP/1.1 {} {}\r\n", answer.status,
                                           answer.reason.empty() ? standard_reason(answer.status) : answer.reason);
            head += "Server: halvern-devbackend\r\n";
            if (answer.location) head += "Location: " + *answer.location + "\r\n";
            bool bodyless = answer.status == 204 || answer.status == 304;
            if (!bodyless) {
                if (answer.length == UpdateAnswer::Length::True) head += fmt::format("Content-Length: {}\r\n", body_size);
                if (answer.length == UpdateAnswer::Length::Given) head += "Content-Length: " + answer.length_value + "\r\n";
            }
            head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
            if (!co_await write_all(stream, reinterpret_cast<const std::uint8_t*>(head.data()), head.size())) co_return;
            if (answer.stall_after_headers) {
                asio::steady_timer forever(io, std::chrono::hours(24));
                co_await forever.async_wait(asio::redirect_error(use_awaitable, ec));
                co_return;
            }
            if (bodyless) continue;
            std::uint64_t to_send = body_size;
            if (answer.close_after) to_send = std::min(to_send, *answer.close_after);
            const auto& table = pattern_table();
            std::uint64_t sent = 0;
            std::size_t piece_index = 0;
            while (sent < to_send) {
                const bool scripted_piece = piece_index < answer.pieces.size();
                std::size_t piece = scripted_piece    ? answer.pieces[piece_index]
                                    : answer.drip_bytes ? answer.drip_bytes
                                                        : kSendChunk;
                ++piece_index;
                piece = static_cast<std::size_t>(std::min<std::uint64_t>(piece, to_send - sent));
                const std::uint8_t* data =
                    answer.generated ? table.data() + (sent % kPatternPeriod)
                                     : reinterpret_cast<const std::uint8_t*>(answer.body.data()) + sent;
                if (answer.generated) piece = std::min(piece, kSendChunk);
                if (!co_await write_all(stream, data, piece)) co_return;
                sent += piece;
                if ((answer.drip_bytes || scripted_piece) && sent < to_send) {
                    asio::steady_timer wait(io, answer.drip_every);
                    co_await wait.async_wait(asio::redirect_error(use_awaitable, ec));
                }
            }
            if (answer.close_after) {
                stream.lowest_layer().close(ec);
                co_return;
            }
            if (!keep_alive) {
                co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ec));
                co_return;
            }
        }
    }

    UpdateServerOptions options;
    TestPki pki;
    asio::io_context io{1};
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    std::map<std::string, UpdateAnswer> answers;
    std::map<std::string, std::vector<std::map<std::string, std::string>>> headers;
    std::size_t total = 0;
};

UpdateServer::UpdateServer(UpdateServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
UpdateServer::~UpdateServer() = default;

std::uint16_t UpdateServer::port() const { return impl_->port; }
std::string UpdateServer::url() const { return fmt::format("https://127.0.0.1:{}/", impl_->port); }
const std::string& UpdateServer::ca_pem() const { return impl_->pki.ca_pem; }

void UpdateServer::write_ca(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << impl_->pki.ca_pem;
    if (!out) throw std::runtime_error("cannot write " + path);
}

void UpdateServer::set(const std::string& path, UpdateAnswer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->answers[path] = std::move(answer);
}

std::size_t UpdateServer::requests(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->headers.find(path);
    return found == impl_->headers.end() ? 0 : found->second.size();
}

std::size_t UpdateServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->total;
}

std::vector<std::map<std::string, std::string>> UpdateServer::headers_seen(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->headers.find(path);
    return found == impl_->headers.end() ? std::vector<std::map<std::string, std::string>>{} : found->second;
}

}  // namespace halvern::devbackend
