#include "transport/socket/peer_socket.hpp"

#include "base/runtime/async.hpp"

namespace halvern::transport::socket {

base::rt::Awaitable<base::Result<std::size_t>> PeerSocket::send_to(std::span<const std::uint8_t> payload,
                                                                   SocketAddr to) {
    if (auto* shaped = std::get_if<shaper::ShapedSocket>(&socket_)) co_return shaper::shaped_send(*shaped, payload, to);
    if (auto* host = std::get_if<std::unique_ptr<HostSocket>>(&socket_)) co_return co_await (*host)->send_to(payload, to);
    co_return co_await std::get<udp::UdpSocket>(socket_).send_to(payload, to);
}

base::rt::Awaitable<base::Result<udp::Received>> PeerSocket::recv_from(std::span<std::uint8_t> buffer) {
    if (auto* shaped = std::get_if<shaper::ShapedSocket>(&socket_)) co_return co_await shaper::shaped_recv(*shaped, buffer);
    if (auto* host = std::get_if<std::unique_ptr<HostSocket>>(&socket_)) co_return co_await (*host)->recv_from(buffer);
    co_return co_await std::get<udp::UdpSocket>(socket_).recv_from(buffer);
}

std::optional<SocketAddr> PeerSocket::relayed_addr() const {
    if (const auto* host = std::get_if<std::unique_ptr<HostSocket>>(&socket_)) return (*host)->relayed_addr();
    return std::nullopt;
}

base::rt::Awaitable<void> PeerSocket::close() {
    if (auto* host = std::get_if<std::unique_ptr<HostSocket>>(&socket_)) co_await (*host)->close();
}

base::Result<PeerSocket> make_peer_socket(udp::UdpSocket bound, std::shared_ptr<shaper::LinkShaper> shaper) {
    if (!shaper) return PeerSocket(std::move(bound));
    auto shaped = shaper::wrap_socket_in_shaper(std::move(bound), std::move(shaper));
    if (!shaped) return base::fail(std::move(shaped.error()).context("wrap the socket in the link shaper"));
    return PeerSocket(std::move(*shaped));
}

}  // namespace halvern::transport::socket
