#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "transport/mdns/mdns.hpp"

namespace halvern::transport::mdns {
namespace {

MdnsError system_error(const char* context) { return MdnsError{context, std::strerror(errno)}; }

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::expected<std::uint32_t, MdnsError> mdns_query(std::uint32_t from, std::string_view name,
                                                   std::chrono::milliseconds wait) {
    Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return std::unexpected(system_error("bind mdns socket"));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(from);
    if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return std::unexpected(system_error("bind mdns socket"));
    }
    auto query = build_mdns_query(name);
    if (!query) return std::unexpected(query.error());
    // The query leaves through the interface of `from`, whatever the routes
    // say of the group.
    const in_addr out{htonl(from)};
    (void)::setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kMdnsPort);
    group.sin_addr.s_addr = htonl(kMdnsGroup);
    if (::sendto(s.fd, query->data(), query->size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group) < 0) {
        return std::unexpected(system_error("send mdns query"));
    }
    // Each datagram that answers something else waits again, but never past
    // the one deadline: a chatty network cannot hold the lookup longer.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::array<std::uint8_t, kReceiveBuffer> buffer{};
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(MdnsError{"", "mdns query timed out"});
        pollfd p{s.fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error("mdns recv"));
        }
        if (ready == 0) return std::unexpected(MdnsError{"", "mdns query timed out"});
        sockaddr_in sender{};
        socklen_t sender_len = sizeof sender;
        const ssize_t n =
            ::recvfrom(s.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &sender_len);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(system_error("mdns recv"));
        }
        // A responder answers from the mDNS port; anything else is not one.
        if (sender.sin_family != AF_INET || ntohs(sender.sin_port) != kMdnsPort) continue;
        auto addr = read_mdns_answer(std::span(buffer.data(), static_cast<std::size_t>(n)), name);
        if (addr && usable_answer_address(*addr, from)) return *addr;
    }
}

}  // namespace halvern::transport::mdns
