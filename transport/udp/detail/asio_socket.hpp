#pragma once
// The Asio socket beneath a `UdpSocket`, for the few sources that drive it
// with Asio's own operations, and the address conversions.

#include <boost/asio/ip/udp.hpp>

#include "transport/udp/udp_socket.hpp"

namespace halvern::transport::udp {

struct UdpSocket::Impl {
    explicit Impl(boost::asio::ip::udp::socket s) : socket(std::move(s)) {}
    boost::asio::ip::udp::socket socket;
};

[[nodiscard]] boost::asio::ip::udp::endpoint to_endpoint(const SocketAddr& addr);
[[nodiscard]] SocketAddr from_endpoint(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace halvern::transport::udp
