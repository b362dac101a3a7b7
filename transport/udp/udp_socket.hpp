#pragma once
// The async runtime's UDP socket, with the media stack's addresses. Its
// operations are coroutines on the socket's executor; the socket closes when
// the last holder lets go.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "base/error.hpp"
#include "base/runtime/task.hpp"
#include "media/ice/addr.hpp"

namespace halvern::transport::udp {

using pelago::ice::SocketAddr;

struct Received {
    std::size_t bytes = 0;
    SocketAddr from;
};

class UdpSocket {
public:
    // A socket bound to `local` (port 0: any free port).
    [[nodiscard]] static base::Result<UdpSocket> bind(const base::rt::Executor& executor, const SocketAddr& local);

    [[nodiscard]] base::Result<SocketAddr> local_addr() const;
    [[nodiscard]] base::rt::Awaitable<base::Result<std::size_t>> send_to(std::span<const std::uint8_t> payload,
                                                                         SocketAddr to);
    [[nodiscard]] base::rt::Awaitable<base::Result<Received>> recv_from(std::span<std::uint8_t> buffer);

    struct Impl;
    [[nodiscard]] Impl& impl() const { return *impl_; }

private:
    explicit UdpSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace halvern::transport::udp
