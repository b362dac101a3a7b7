#pragma once
// Name lookup, a blocking call run on the runtime's blocking pool.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "transport/signaling/socket_address.hpp"

namespace halvern::transport::signaling {

class Resolver {
public:
    virtual ~Resolver() = default;
    // Every address of `host` for TCP, IPv4 and IPv6 alike, in the order the
    // resolver gives them; its own error text when it fails. Blocks.
    [[nodiscard]] virtual base::Result<std::vector<SocketAddress>> resolve(const std::string& host,
                                                                           std::uint16_t port) const = 0;
};

// The system's resolver (getaddrinfo).
[[nodiscard]] const Resolver& system_resolver();

}  // namespace halvern::transport::signaling
