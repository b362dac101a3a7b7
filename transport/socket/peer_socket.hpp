#pragma once
// The peer's datagram socket: the runtime's UDP socket as it is, the same
// socket behind the link shaper, or a host's socket (an object supplied by
// whoever sets up the peer, with its own receive and send, and possibly a
// relayed address). Dropping it ends it (closes the socket, or releases the
// shaper around it); a host's socket is closed by awaiting `close`.

#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "base/error.hpp"
#include "base/runtime/task.hpp"
#include "transport/shaper/shaped_socket.hpp"
#include "transport/udp/udp_socket.hpp"

namespace halvern::transport::socket {

using udp::SocketAddr;

// A socket supplied by the host of the peer.
class HostSocket {
public:
    virtual ~HostSocket() = default;
    [[nodiscard]] virtual base::rt::Awaitable<base::Result<std::size_t>> send_to(
        std::span<const std::uint8_t> payload, SocketAddr to) = 0;
    [[nodiscard]] virtual base::rt::Awaitable<base::Result<udp::Received>> recv_from(
        std::span<std::uint8_t> buffer) = 0;
    // The address it relays from, when it is a relay.
    [[nodiscard]] virtual std::optional<SocketAddr> relayed_addr() const = 0;
    // Ends it; the peer awaits this when it ends.
    [[nodiscard]] virtual base::rt::Awaitable<void> close() = 0;
};

class PeerSocket {
public:
    // The plain socket.
    explicit PeerSocket(udp::UdpSocket plain) : socket_(std::move(plain)) {}
    // The socket behind the shaper.
    explicit PeerSocket(shaper::ShapedSocket shaped) : socket_(std::move(shaped)) {}
    // A host's socket.
    explicit PeerSocket(std::unique_ptr<HostSocket> host) : socket_(std::move(host)) {}

    [[nodiscard]] bool is_shaped() const { return std::holds_alternative<shaper::ShapedSocket>(socket_); }
    [[nodiscard]] bool is_host() const { return std::holds_alternative<std::unique_ptr<HostSocket>>(socket_); }

    // A host's socket's relayed address; none for every other form.
    [[nodiscard]] std::optional<SocketAddr> relayed_addr() const;
    // Closes a host's socket; nothing for the other forms, which end when
    // dropped.
    [[nodiscard]] base::rt::Awaitable<void> close();

    // The bytes sent; a shaped socket always reports the whole payload.
    [[nodiscard]] base::rt::Awaitable<base::Result<std::size_t>> send_to(std::span<const std::uint8_t> payload,
                                                                         SocketAddr to);
    // The bytes placed in `buffer` and their source.
    [[nodiscard]] base::rt::Awaitable<base::Result<udp::Received>> recv_from(std::span<std::uint8_t> buffer);

private:
    std::variant<udp::UdpSocket, shaper::ShapedSocket, std::unique_ptr<HostSocket>> socket_;
};

// The peer socket for a freshly bound socket: behind the shaper when a
// handle is given, else plain. Nothing in the program gives one; tests and
// benchmarks do. Call it on the async runtime.
[[nodiscard]] base::Result<PeerSocket> make_peer_socket(udp::UdpSocket bound,
                                                        std::shared_ptr<shaper::LinkShaper> shaper);

}  // namespace halvern::transport::socket
