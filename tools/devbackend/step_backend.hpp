#pragma once
// The backend's side of one signalling WebSocket, driven step by step from
// the test's thread: each call runs on the server's thread and returns when
// it is done.

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "tools/devbackend/loopback_server.hpp"

namespace halvern::devbackend {

class Backend {
public:
    explicit Backend(const TestPki* pki = nullptr, std::string host = "127.0.0.1");
    ~Backend();

    [[nodiscard]] std::string url(std::string_view path = "/ws/agent") const;
    [[nodiscard]] std::uint16_t port() const { return server_.port(); }

    void text(const std::string& payload);
    void binary(const std::string& payload);
    void ping(const std::string& payload);
    void close(std::uint16_t code, const std::string& reason);
    // The next message from the agent (pongs are noted on the way).
    [[nodiscard]] ServerWs::Read read();
    [[nodiscard]] std::vector<std::string> pongs();
    // Ends the script: the server closes the TCP connection.
    void hang_up();

private:
    void run(std::function<void(ServerWs&)> step);

    struct Queue;
    std::shared_ptr<Queue> queue_;
    std::string host_;
    LoopbackServer server_;
};

}  // namespace halvern::devbackend
