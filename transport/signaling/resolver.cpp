#include "transport/signaling/resolver.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace halvern::transport::signaling {

namespace {

class SystemResolver final : public Resolver {
public:
    base::Result<std::vector<SocketAddress>> resolve(const std::string& host, std::uint16_t port) const override {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* found = nullptr;
        int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
        if (rc != 0) {
            if (rc == EAI_SYSTEM) return base::fail(base::last_os_error());
            return base::fail(gai_strerror(rc));
        }
        std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
        std::vector<SocketAddress> out;
        for (const addrinfo* a = found; a; a = a->ai_next) {
            SocketAddress s;
            s.port = port;
            if (a->ai_family == AF_INET) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
                std::memcpy(s.bytes.data(), &in->sin_addr, 4);
            } else if (a->ai_family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
                s.v6 = true;
                std::memcpy(s.bytes.data(), &in6->sin6_addr, 16);
                s.scope_id = in6->sin6_scope_id;
            } else {
                continue;
            }
            out.push_back(s);
        }
        return out;
    }
};

}  // namespace

const Resolver& system_resolver() {
    // Never destroyed: a lookup left running on the blocking pool may still use it.
    static const SystemResolver* resolver = new SystemResolver();
    return *resolver;
}

}  // namespace halvern::transport::signaling
