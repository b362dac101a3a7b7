/*
 * Wraps Boost.Asio's UDP socket behind the project's own address and result types. bind opens the
 * socket and moves it into a shared Impl, which every copy of the UdpSocket and every running send
 * or receive holds on to. Addresses pass through to_endpoint on the way in and from_endpoint on
 * the way out, and Asio's error codes come back as failed results.
 */
#include "transport/udp/udp_socket.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>
#include <boost/asio/use_awaitable.hpp>

#include "transport/udp/detail/asio_socket.hpp"

namespace halvern::transport::udp {

namespace asio = boost::asio;
using asio::ip::udp;

udp::endpoint to_endpoint(const SocketAddr& addr) {
    if (addr.ip.is_v4()) return {asio::ip::address_v4(addr.ip.v4_bits()), addr.port};
    asio::ip::address_v6::bytes_type bytes{};
    std::copy(addr.ip.data(), addr.ip.data() + 16, bytes.begin());
    // The scope id names the interface of a link-local address; without it such an address may be
    // unreachable.
    return {asio::ip::address_v6(bytes, addr.scope_id), addr.port};
}

// An IPv4-mapped IPv6 address stays IPv6 here, so it does not compare equal to the plain IPv4
// form.
SocketAddr from_endpoint(const udp::endpoint& endpoint) {
    SocketAddr out;
    out.port = endpoint.port();
    const auto address = endpoint.address();
    if (address.is_v4()) {
        out.ip = pelago::ice::IpAddr::v4(address.to_v4().to_uint());
    } else {
        const auto v6 = address.to_v6();
        const auto bytes = v6.to_bytes();
        std::array<std::uint8_t, 16> raw{};
        std::copy(bytes.begin(), bytes.end(), raw.begin());
        out.ip = pelago::ice::IpAddr::v6(raw);
        out.scope_id = v6.scope_id();
    }
    return out;
}

base::Result<UdpSocket> UdpSocket::bind(const base::rt::Executor& executor, const SocketAddr& local) {
    udp::socket socket(executor);
    boost::system::error_code ec;
    const auto endpoint = to_endpoint(local);
    socket.open(endpoint.protocol(), ec);
    // Skipped when open failed, so `ec` still holds the first error for the message below.
    if (!ec) socket.bind(endpoint, ec);
    if (ec) return base::fail(base::Error(ec).context(fmt::format("bind udp {}", local.to_string())));
    return UdpSocket(std::make_shared<Impl>(std::move(socket)));
}

base::Result<SocketAddr> UdpSocket::local_addr() const {
    boost::system::error_code ec;
    // After a bind to port 0, this is where the port the system chose can be read.
    auto endpoint = impl_->socket.local_endpoint(ec);
    if (ec) return base::fail(base::Error(ec));
    return from_endpoint(endpoint);
}

base::rt::Awaitable<base::Result<std::size_t>> UdpSocket::send_to(std::span<const std::uint8_t> payload,
                                                                  SocketAddr to) {
    // The coroutine's own reference keeps the socket open while it is suspended, even if the
    // UdpSocket is destroyed meanwhile. The payload is only a view, so its bytes must stay alive
    // until the send completes.
    auto impl = impl_;
    auto [ec, n] = co_await impl->socket.async_send_to(asio::buffer(payload.data(), payload.size()), to_endpoint(to),
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::fail(base::Error(ec));
    co_return n;
}

base::rt::Awaitable<base::Result<Received>> UdpSocket::recv_from(std::span<std::uint8_t> buffer) {
    auto impl = impl_;
    // Lives in the coroutine's frame, because Asio fills it in while the coroutine is suspended.
    udp::endpoint from;
    auto [ec, n] = co_await impl->socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), from,
                                                            asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::fail(base::Error(ec));
    co_return Received{n, from_endpoint(from)};
}

}  // namespace halvern::transport::udp
