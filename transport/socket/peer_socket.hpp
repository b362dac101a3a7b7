#pragma once
// The peer's datagram socket: the runtime's UDP socket as it is, or the same
// socket behind the link shaper. Dropping it ends it (closes the socket, or
// releases the shaper around it).

#include <memory>
#include <span>
#include <variant>

#include "base/error.hpp"
#include "base/runtime/task.hpp"
#include "transport/shaper/shaped_socket.hpp"
#include "transport/udp/udp_socket.hpp"

namespace halvern::transport::socket {

using udp::SocketAddr;

class PeerSocket {
public:
    // The plain socket.
    explicit PeerSocket(udp::UdpSocket plain) : socket_(std::move(plain)) {}
    // The socket behind the shaper.
    explicit PeerSocket(shaper::ShapedSocket shaped) : socket_(std::move(shaped)) {}

    [[nodiscard]] bool is_shaped() const { return std::holds_alternative<shaper::ShapedSocket>(socket_); }

    // The bytes sent; a shaped socket always reports the whole payload.
    [[nodiscard]] base::rt::Awaitable<base::Result<std::size_t>> send_to(std::span<const std::uint8_t> payload,
                                                                         SocketAddr to);
    // The bytes placed in `buffer` and their source.
    [[nodiscard]] base::rt::Awaitable<base::Result<udp::Received>> recv_from(std::span<std::uint8_t> buffer);

private:
    std::variant<udp::UdpSocket, shaper::ShapedSocket> socket_;
};

// The peer socket for a freshly bound socket: behind the shaper when a
// handle is given, else plain. Nothing in the program gives one; tests and
// benchmarks do. Call it on the async runtime.
[[nodiscard]] base::Result<PeerSocket> make_peer_socket(udp::UdpSocket bound,
                                                        std::shared_ptr<shaper::LinkShaper> shaper);

}  // namespace halvern::transport::socket
