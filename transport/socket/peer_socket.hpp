#pragma once
// The peer's datagram socket: the runtime's UDP socket as it is, the same
// socket behind the link shaper, or a host's socket (an object supplied by
// whoever sets up the peer, with its own send, a queue of what it received,
// and possibly a relayed address). Dropping it ends it (closes the socket,
// or releases the shaper around it); a host's socket is closed by awaiting
// `close`.
//
// Receiving is a select source (`ReadArm`): the peer loop waits on the
// socket together with its channels and timer, and a ready socket fills the
// loop's one buffer without waiting. A datagram longer than that buffer is
// dropped whole (the kernel says so with MSG_TRUNC), never passed on cut.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/select_source.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/wait.hpp"
#include "transport/shaper/shaped_socket.hpp"
#include "transport/udp/udp_socket.hpp"

namespace halvern::transport::socket {

using udp::SocketAddr;

// One datagram a host's socket received, or its receive error.
struct HostDatagram {
    std::vector<std::uint8_t> payload;
    SocketAddr from;
};
using HostIncoming = base::Result<HostDatagram>;

// A socket supplied by the host of the peer.
class HostSocket {
public:
    virtual ~HostSocket() = default;
    [[nodiscard]] virtual base::rt::Awaitable<base::Result<std::size_t>> send_to(
        std::span<const std::uint8_t> payload, SocketAddr to) = 0;
    // What the host received for the peer, in order. Once closed and empty,
    // nothing more comes (the socket is never ready again).
    [[nodiscard]] virtual base::rt::Receiver<HostIncoming>& incoming() = 0;
    // The address it relays from, when it is a relay.
    [[nodiscard]] virtual std::optional<SocketAddr> relayed_addr() const = 0;
    // Ends it; the peer awaits this when it ends.
    [[nodiscard]] virtual base::rt::Awaitable<void> close() = 0;
};

namespace detail {
struct ReadWatch;
struct ShapedHold;
}  // namespace detail

class PeerSocket {
public:
    // The plain socket.
    explicit PeerSocket(udp::UdpSocket plain);
    // The socket behind the shaper; a small task on `executor` moves what
    // the shaper lets in onto the socket's queue.
    PeerSocket(shaper::ShapedSocket shaped, const base::rt::Executor& executor);
    // A host's socket.
    explicit PeerSocket(std::unique_ptr<HostSocket> host);
    PeerSocket(PeerSocket&&) noexcept;
    PeerSocket& operator=(PeerSocket&&) noexcept;
    ~PeerSocket();

    [[nodiscard]] bool is_shaped() const;
    [[nodiscard]] bool is_host() const;

    // A host's socket's relayed address; none for every other form.
    [[nodiscard]] std::optional<SocketAddr> relayed_addr() const;
    // Closes a host's socket; nothing for the other forms, which end when
    // dropped.
    [[nodiscard]] base::rt::Awaitable<void> close();

    // The bytes sent; a shaped socket always reports the whole payload.
    [[nodiscard]] base::rt::Awaitable<base::Result<std::size_t>> send_to(std::span<const std::uint8_t> payload,
                                                                         SocketAddr to);
    // The next datagram placed in `buffer` with its source, waiting for one.
    [[nodiscard]] base::rt::Awaitable<base::Result<udp::Received>> recv_from(std::span<std::uint8_t> buffer);

    // Without waiting: the next datagram that fits `buffer`, a receive
    // error, or none when nothing waits. Longer datagrams are dropped and
    // counted (`oversized`).
    [[nodiscard]] std::optional<base::Result<udp::Received>> try_recv(std::span<std::uint8_t> buffer);
    [[nodiscard]] std::uint64_t oversized() const { return oversized_; }

    // The select side: `arm_read` asks for a wake once a datagram (or an
    // error) waits, or says false when one may wait now; `disarm_read`
    // follows every arm.
    bool arm_read(const base::rt::detail::WaiterPtr& w);
    void disarm_read(const base::rt::detail::WaiterPtr& w) noexcept;

private:
    void dropped_oversized(std::size_t bytes, const SocketAddr& from);
    std::optional<base::Result<udp::Received>> take_queued(base::rt::Receiver<HostIncoming>& rx,
                                                           std::span<std::uint8_t> buffer);
    base::rt::Receiver<HostIncoming>* queue();

public:
    struct Plain {
        udp::UdpSocket socket;
        std::shared_ptr<detail::ReadWatch> watch;
    };
    struct Shaped {
        std::shared_ptr<detail::ShapedHold> hold;
        base::rt::Receiver<HostIncoming> rx;
        base::rt::OneshotSender<bool> stop;  // dropped: the shaper is released
    };

private:
    std::variant<Plain, Shaped, std::unique_ptr<HostSocket>> socket_;
    std::uint64_t oversized_ = 0;
    bool queue_armed_ = false;
};

// The peer loop's datagram arm: the socket and the buffer it fills.
struct ReadArm {
    PeerSocket& socket;
    std::span<std::uint8_t> buffer;
};

// The peer socket for a freshly bound socket: behind the shaper when a
// handle is given, else plain. Nothing in the program gives one; tests and
// benchmarks do. Call it on the async runtime.
[[nodiscard]] base::Result<PeerSocket> make_peer_socket(udp::UdpSocket bound,
                                                        std::shared_ptr<shaper::LinkShaper> shaper);

}  // namespace halvern::transport::socket

namespace halvern::base::rt {

// In a select: the next datagram in the arm's buffer, or a receive error.
template <>
struct SelectSource<transport::socket::ReadArm> {
    using Output = Result<transport::udp::Received>;
    transport::socket::ReadArm& arm_;

    std::optional<Output> poll() { return arm_.socket.try_recv(arm_.buffer); }
    bool arm(const detail::WaiterPtr& w) { return arm_.socket.arm_read(w); }
    void disarm(const detail::WaiterPtr& w) noexcept { arm_.socket.disarm_read(w); }
    [[nodiscard]] const Deadline* deadline() const { return nullptr; }
};

}  // namespace halvern::base::rt
