#pragma once
// Servers on the loopback interface for scripted tests: a TCP acceptor
// that hands each connection to a script on its own thread, and the server
// side of a WebSocket (Boost.Beast, plain or TLS) for scripts to drive.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tools/devbackend/test_pki.hpp"

namespace halvern::devbackend {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class LoopbackServer {
public:
    using Script = std::function<void(tcp::socket&)>;
    // Listens on `host` (127.0.0.1 or ::1) at a free port.
    explicit LoopbackServer(Script script, std::string host = "127.0.0.1");
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] int accepted() const { return accepted_.load(); }
    // Blocks until `n` scripts have ended (a guard of real seconds against a
    // hang; false then).
    bool wait_done(int n, std::chrono::seconds limit = std::chrono::seconds(20));

private:
    void run();

    Script script_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::string host_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::condition_variable done_changed_;
    int done_ = 0;
    std::thread thread_;
};

// A port on which nothing listens.
[[nodiscard]] std::uint16_t closed_port(const std::string& host = "127.0.0.1");

// Reads from `socket` until the head of an HTTP request has come; gives it.
[[nodiscard]] std::string read_request_head(tcp::socket& socket);
// Reads until the peer closes (or the read times out).
void drain_until_closed(tcp::socket& socket);
// Closes with a reset (SO_LINGER 0).
void reset(tcp::socket& socket);

// The server's side of one WebSocket.
class ServerWs {
public:
    struct Read {
        enum class Kind { Text, Binary, Closed, Failed } kind = Kind::Failed;
        std::string payload;
        std::optional<std::uint16_t> close_code;  // Closed
        std::string close_reason;
    };

    // The upgrade on `socket`, after TLS when `pki` is given.
    ServerWs(tcp::socket& socket, const TestPki* pki = nullptr);
    ~ServerWs();

    // The head of the client's upgrade request.
    [[nodiscard]] const std::string& request_head() const;
    // The server name the client sent in its TLS hello ("" for none).
    [[nodiscard]] const std::string& server_name() const;
    void text(const std::string& payload);
    void binary(const std::string& payload);
    void ping(const std::string& payload);
    // Starts the closing handshake and waits for the client's answer.
    void close(std::uint16_t code, const std::string& reason);
    // The next message, or how the stream ended; pongs are noted on the way.
    [[nodiscard]] Read read();
    [[nodiscard]] std::vector<std::string> pongs() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace halvern::devbackend
