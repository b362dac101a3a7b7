#include "transport/socket/peer_socket.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/socket_base.hpp>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "transport/udp/detail/asio_socket.hpp"

namespace halvern::transport::socket {

namespace {
constexpr std::string_view kTarget = "halvern_transport::socket";
// What the shaper's side hands over is queued at most this deep; past it
// the mover waits, as the shaper's own reader then does.
constexpr std::size_t kShapedQueue = 256;
}  // namespace

namespace detail {

// The plain socket's readiness: one wait on the socket at a time, and the
// waiter of the select that parks on it now.
struct ReadWatch {
    std::mutex mutex;
    base::rt::detail::WaiterPtr waiter;
    bool waiting = false;   // a wait on the socket is outstanding
    bool readable = false;  // the socket said it has something since the last empty read
};

// The shaped socket, shared with the task that moves what the shaper lets
// in onto the peer socket's queue.
struct ShapedHold {
    explicit ShapedHold(shaper::ShapedSocket s) : socket(std::move(s)) {}
    shaper::ShapedSocket socket;
};

}  // namespace detail

namespace {

// Runs until the peer socket drops its end: it holds the shaped socket, so
// the shaper is released here, never under a receive in progress.
base::rt::Awaitable<void> move_shaped_ingress(std::shared_ptr<detail::ShapedHold> hold,
                                              base::rt::Sender<HostIncoming> tx, base::rt::OneshotReceiver<bool> stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The largest UDP payload, so the peer socket sees a datagram's true
    // length and drops what its buffer cannot hold.
    std::vector<std::uint8_t> buffer(65'536);
    for (;;) {
        auto next = co_await (shaper::shaped_recv(hold->socket, buffer) || stop.recv());
        if (next.index() == 1) break;
        auto& got = std::get<0>(next);
        const bool failed = !got;
        HostIncoming item = failed ? HostIncoming(std::unexpected(std::move(got.error())))
                                   : HostIncoming(HostDatagram{
                                         {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->bytes)},
                                         got->from});
        if (!co_await tx.send(std::move(item))) break;
        // Once its ingress side has stopped the shaper fails every receive.
        if (failed) break;
    }
    hold.reset();
}

SocketAddr from_sockaddr(const sockaddr_storage& ss, socklen_t len) {
    boost::asio::ip::udp::endpoint endpoint;
    std::memcpy(endpoint.data(), &ss, std::min<std::size_t>(len, sizeof(ss)));
    endpoint.resize(len);
    return udp::from_endpoint(endpoint);
}

}  // namespace

PeerSocket::PeerSocket(udp::UdpSocket plain)
    : socket_(Plain{std::move(plain), std::make_shared<detail::ReadWatch>()}) {}

namespace {
PeerSocket::Shaped start_shaped(shaper::ShapedSocket shaped, const base::rt::Executor& executor);
}  // namespace

PeerSocket::PeerSocket(shaper::ShapedSocket shaped, const base::rt::Executor& executor)
    : socket_(start_shaped(std::move(shaped), executor)) {}

namespace {
PeerSocket::Shaped start_shaped(shaper::ShapedSocket shaped, const base::rt::Executor& executor) {
    auto hold = std::make_shared<detail::ShapedHold>(std::move(shaped));
    auto [tx, rx] = base::rt::channel<HostIncoming>(kShapedQueue);
    auto [stop, stopped] = base::rt::oneshot<bool>();
    base::rt::spawn(executor, "halvern-shaped-ingress", move_shaped_ingress(hold, std::move(tx), std::move(stopped)));
    return PeerSocket::Shaped{std::move(hold), std::move(rx), std::move(stop)};
}
}  // namespace

PeerSocket::PeerSocket(std::unique_ptr<HostSocket> host) : socket_(std::move(host)) {}

PeerSocket::PeerSocket(PeerSocket&&) noexcept = default;
PeerSocket& PeerSocket::operator=(PeerSocket&&) noexcept = default;

PeerSocket::~PeerSocket() = default;

bool PeerSocket::is_shaped() const { return std::holds_alternative<Shaped>(socket_); }
bool PeerSocket::is_host() const { return std::holds_alternative<std::unique_ptr<HostSocket>>(socket_); }

base::rt::Awaitable<base::Result<std::size_t>> PeerSocket::send_to(std::span<const std::uint8_t> payload,
                                                                   SocketAddr to) {
    if (auto* shaped = std::get_if<Shaped>(&socket_)) co_return shaper::shaped_send(shaped->hold->socket, payload, to);
    if (auto* host = std::get_if<std::unique_ptr<HostSocket>>(&socket_)) co_return co_await (*host)->send_to(payload, to);
    co_return co_await std::get<Plain>(socket_).socket.send_to(payload, to);
}

namespace {
// Parks a coroutine on the socket's readiness.
class ReadPark final : public base::rt::detail::Parkable {
public:
    explicit ReadPark(PeerSocket& s) : s_(s) {}
    bool arm(const base::rt::detail::WaiterPtr& w) override { return s_.arm_read(w); }
    void disarm(const base::rt::detail::WaiterPtr& w) noexcept override { s_.disarm_read(w); }

private:
    PeerSocket& s_;
};
}  // namespace

base::rt::Awaitable<base::Result<udp::Received>> PeerSocket::recv_from(std::span<std::uint8_t> buffer) {
    ReadPark park(*this);
    for (;;) {
        if (auto got = try_recv(buffer)) co_return std::move(*got);
        co_await base::rt::detail::park(park, {});
    }
}

void PeerSocket::dropped_oversized(std::size_t bytes, const SocketAddr& from) {
    if (oversized_ < UINT64_MAX) ++oversized_;
    HLOG_DEBUG(kTarget, "datagram longer than the receive buffer dropped", {"bytes", bytes},
               {"from", from.to_string()}, {"dropped", oversized_});
}

std::optional<base::Result<udp::Received>> PeerSocket::take_queued(base::rt::Receiver<HostIncoming>& rx,
                                                                   std::span<std::uint8_t> buffer) {
    for (;;) {
        auto item = rx.try_recv();
        if (!item) return std::nullopt;  // empty, or closed and drained: nothing more
        if (!*item) return base::Result<udp::Received>(std::unexpected(std::move(item->error())));
        HostDatagram& d = **item;
        if (d.payload.size() > buffer.size()) {
            dropped_oversized(d.payload.size(), d.from);
            continue;
        }
        std::copy(d.payload.begin(), d.payload.end(), buffer.begin());
        return base::Result<udp::Received>(udp::Received{d.payload.size(), d.from});
    }
}

base::rt::Receiver<HostIncoming>* PeerSocket::queue() {
    if (auto* shaped = std::get_if<Shaped>(&socket_)) return &shaped->rx;
    if (auto* host = std::get_if<std::unique_ptr<HostSocket>>(&socket_)) return &(*host)->incoming();
    return nullptr;
}

std::optional<base::Result<udp::Received>> PeerSocket::try_recv(std::span<std::uint8_t> buffer) {
    if (auto* rx = queue()) return take_queued(*rx, buffer);
    auto& plain = std::get<Plain>(socket_);
    const int fd = plain.socket.impl().socket.native_handle();
    for (;;) {
        sockaddr_storage from{};
        iovec iov{buffer.data(), buffer.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                std::lock_guard lock(plain.watch->mutex);
                plain.watch->readable = false;
                return std::nullopt;
            }
            return base::Result<udp::Received>(
                std::unexpected(base::Error(std::error_code(err, std::generic_category()))));
        }
        const auto source = from_sockaddr(from, msg.msg_namelen);
        if ((msg.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(n) > buffer.size()) {
            dropped_oversized(static_cast<std::size_t>(n), source);
            continue;
        }
        return base::Result<udp::Received>(udp::Received{static_cast<std::size_t>(n), source});
    }
}

bool PeerSocket::arm_read(const base::rt::detail::WaiterPtr& w) {
    if (auto* rx = queue()) {
        // A closed, drained queue never gets ready again: stay parked on the
        // other sources instead of spinning.
        if (rx->is_closed() && rx->len() == 0) return true;
        queue_armed_ = true;
        return base::rt::SelectSource<base::rt::Receiver<HostIncoming>>{*rx}.arm(w);
    }
    auto& plain = std::get<Plain>(socket_);
    auto watch = plain.watch;
    std::lock_guard lock(watch->mutex);
    if (watch->readable) return false;
    watch->waiter = w;
    // The reactor tells of a datagram only as it arrives, and only to a wait
    // already queued: one that came after the last empty read but before
    // this wait would be told to no one. So the wait goes first, and then
    // one look at the socket.
    if (!watch->waiting) {
        watch->waiting = true;
        plain.socket.impl().socket.async_wait(boost::asio::socket_base::wait_read,
                                              [watch](const boost::system::error_code&) {
                                                  std::lock_guard inner(watch->mutex);
                                                  watch->waiting = false;
                                                  watch->readable = true;
                                                  if (watch->waiter) {
                                                      watch->waiter->wake(base::rt::detail::Wake::ready);
                                                  }
                                              });
    }
    pollfd look{plain.socket.impl().socket.native_handle(), POLLIN, 0};
    if (::poll(&look, 1, 0) > 0) {
        watch->waiter.reset();
        return false;
    }
    return true;
}

void PeerSocket::disarm_read(const base::rt::detail::WaiterPtr& w) noexcept {
    if (auto* rx = queue()) {
        if (queue_armed_) base::rt::SelectSource<base::rt::Receiver<HostIncoming>>{*rx}.disarm(w);
        queue_armed_ = false;
        return;
    }
    auto& watch = *std::get<Plain>(socket_).watch;
    std::lock_guard lock(watch.mutex);
    if (watch.waiter == w) watch.waiter.reset();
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
    const base::rt::Executor executor = bound.impl().socket.get_executor();
    auto shaped = shaper::wrap_socket_in_shaper(std::move(bound), std::move(shaper));
    if (!shaped) return base::fail(std::move(shaped.error()).context("wrap the socket in the link shaper"));
    return PeerSocket(std::move(*shaped), executor);
}

}  // namespace halvern::transport::socket
