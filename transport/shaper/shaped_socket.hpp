#pragma once
// A test impairment around one peer's UDP socket: what the peer sends
// crosses an emulated egress link, what arrives crosses an emulated ingress
// link. Two delay threads release each link's datagrams as they come due;
// a writer task sends egress datagrams on the real socket and a reader task
// admits arriving ones and reports the counters once a second.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/channel.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "netem/link.hpp"
#include "transport/shaper/profile.hpp"
#include "transport/udp/udp_socket.hpp"

namespace halvern::transport::shaper {

using udp::SocketAddr;

// One datagram held by a link.
struct ShapedDatagram {
    std::vector<std::uint8_t> payload;
    SocketAddr from;
    SocketAddr to;
};

// A wake-up of a delay thread that is never lost: one given while the
// thread does not wait ends its next wait at once.
class Parker {
public:
    // Waits until unparked or `timeout` passes.
    void park(base::Duration timeout);
    void unpark();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool token_ = false;
};

struct PeriodCounters {
    std::optional<std::string> last_send_error;
    std::optional<std::string> last_recv_error;
    std::uint64_t eg_in = 0, eg_in_bytes = 0;
    std::uint64_t eg_out = 0, eg_out_bytes = 0;
    std::uint64_t eg_drop_blackout = 0;
    std::uint64_t in_in = 0, in_in_bytes = 0;
    std::uint64_t in_out = 0;
    std::uint64_t in_drop_blackout = 0;
    std::uint64_t send_errors = 0;
    std::uint64_t recv_errors = 0;
};

struct ShaperState {
    netem::Link<ShapedDatagram> egress;
    netem::Link<ShapedDatagram> ingress;
    PeriodCounters period;
    base::Instant period_start;
    std::uint64_t generation = 0;
    std::uint64_t eg_drop_blackout_total = 0;
    std::uint64_t in_drop_blackout_total = 0;
    std::uint64_t send_errors_total = 0;
    std::uint64_t recv_errors_total = 0;
    bool blackout = false;
};

enum class Direction { Egress = 0, Ingress = 1 };

struct ShaperShared {
    std::string socket;  // "udp:{port}#{n}", the `socket` field of every event
    base::Instant created;
    SocketAddr local;
    std::shared_ptr<LinkShaper> shaper;
    std::mutex mutex;  // guards `state`
    ShaperState state;
    Parker egress_thread;
    Parker ingress_thread;
    std::atomic<bool> released{false};

    // Time since `created`, zero if the clock reads earlier.
    [[nodiscard]] netem::Duration link_time() const;
};

// What the peer's receive takes: a datagram or the real socket's error.
struct IngressDatagram {
    std::vector<std::uint8_t> payload;
    SocketAddr from;
};
using IngressItem = std::variant<IngressDatagram, base::Error>;

// What the release aborts the reader with.
struct ReaderStop;

class ShapedSocket {
public:
    ShapedSocket(ShapedSocket&&) noexcept;
    ShapedSocket& operator=(ShapedSocket&&) noexcept;
    // Releases the socket.
    ~ShapedSocket();

    [[nodiscard]] const std::string& label() const { return shared_->socket; }
    [[nodiscard]] std::shared_ptr<ShaperShared> shared() const { return shared_; }

private:
    friend base::Result<ShapedSocket> wrap_socket_in_shaper(udp::UdpSocket, std::shared_ptr<LinkShaper>,
                                                             const base::ThreadStarter&);
    friend std::size_t shaped_send(ShapedSocket&, std::span<const std::uint8_t>, SocketAddr);
    friend base::rt::Awaitable<base::Result<udp::Received>> shaped_recv(ShapedSocket&, std::span<std::uint8_t>);
    friend void release_shaped_socket(ShapedSocket&);

    ShapedSocket() = default;

    std::shared_ptr<ShaperShared> shared_;
    std::optional<base::rt::Receiver<IngressItem>> ingress_rx_;
    std::shared_ptr<ReaderStop> reader_;
    bool ingress_stop_logged_ = false;
};

// Wraps a bound socket; both arguments are taken over. Call it on the
// async runtime: it starts the writer and reader there. `start_thread`
// starts the two delay threads.
[[nodiscard]] base::Result<ShapedSocket> wrap_socket_in_shaper(
    udp::UdpSocket socket, std::shared_ptr<LinkShaper> shaper,
    const base::ThreadStarter& start_thread = base::detached_thread_starter());

// Admits the payload into the egress link; always reports it sent, whole.
std::size_t shaped_send(ShapedSocket& socket, std::span<const std::uint8_t> payload, SocketAddr to);

// The next datagram released by the ingress link, cut to the buffer, or the
// real socket's error. Once the ingress side has stopped, every receive
// fails at once (the first one logs why).
[[nodiscard]] base::rt::Awaitable<base::Result<udp::Received>> shaped_recv(ShapedSocket& socket,
                                                                           std::span<std::uint8_t> buffer);

// Stops the threads and the reader and logs the totals; the writer ends
// once it has sent what was released. Safe to call twice.
void release_shaped_socket(ShapedSocket& socket);

// Brings the socket to the handle's current profile generation; called
// with `shared.mutex` held.
void set_shaper_blackout(ShaperShared& shared, ShaperState& state);

}  // namespace halvern::transport::shaper
