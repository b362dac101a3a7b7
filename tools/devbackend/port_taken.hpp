#pragma once
// A listener of the stand-in backend that could not take its port: thrown
// by the servers' constructors, so that the program names the port and the
// switch that changes it in one line.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/system/error_code.hpp>

namespace halvern::devbackend {

class PortTaken : public std::runtime_error {
public:
    PortTaken(std::uint16_t port, const std::string& why)
        : std::runtime_error("127.0.0.1:" + std::to_string(port) + ": " + why), port_(port) {}
    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_;
};

// Binds an open acceptor to `at` and listens; PortTaken when it cannot.
template <class Acceptor, class Endpoint>
void bind_and_listen(Acceptor& acceptor, const Endpoint& at) {
    boost::system::error_code ec;
    acceptor.bind(at, ec);
    if (!ec) acceptor.listen(Acceptor::max_listen_connections, ec);
    if (ec) throw PortTaken(at.port(), ec.message());
}

}  // namespace halvern::devbackend
