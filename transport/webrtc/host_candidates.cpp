/*
 * Works out which local IPv4 addresses a peer has and turns them into ICE candidates. Settling
 * comes first: it fixes a base address and a host list, taken from the caller or found by
 * connecting UDP sockets toward fixed destinations and reading back the source the system chose.
 * Offering then takes that result and passes candidates to a callback, a single relay candidate
 * when a relayed address is set, otherwise one for each host address that can be built. Probe
 * failures are logged or skipped, so only the relay branch returns an error.
 */
#include "transport/webrtc/host_candidates.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/log/log.hpp"
#include "transport/webrtc/log_target.hpp"

namespace halvern::transport::webrtc {
namespace {

// Nothing is ever sent to it; any fixed port serves.
constexpr std::uint16_t kProbePort = 53;
constexpr std::array kProbeDestinations = {
    IpAddr::v4(8, 8, 8, 8),   IpAddr::v4(1, 1, 1, 1), IpAddr::v4(192, 168, 0, 1),
    IpAddr::v4(192, 168, 1, 1), IpAddr::v4(10, 0, 0, 1),
};

std::string ips_text(const std::vector<IpAddr>& ips) {
    std::vector<std::string> texts;
    for (const IpAddr& ip : ips) texts.push_back(ip.to_string());
    return fmt::format("[{}]", fmt::join(texts, ", "));
}

// Owns one socket for the length of a probe and closes it on each return path. A copy would close
// the same descriptor twice, so keep it as a single local.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

sockaddr_in to_sockaddr(const IpAddr& ip, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // Takes exactly four bytes, so the address must be IPv4. They lie first octet first, which is
    // already network order; only the port needs a swap.
    std::memcpy(&sa.sin_addr, ip.data(), 4);
    return sa;
}

// The local address of a UDP socket connected toward `to`: the source the
// routing picks. The error's text for a socket that cannot be made or
// connected; none for an unreadable or non-IPv4 local address.
struct Probe {
    std::optional<IpAddr> local;
    std::optional<std::string> bind_error;
    std::optional<std::string> route_error;
};
Probe route_source(const IpAddr& to, std::uint16_t port) {
    Probe out;
    Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    sockaddr_in any = to_sockaddr(IpAddr::v4(0, 0, 0, 0), 0);
    // A failed socket call skips the bind, so errno belongs to whichever call failed. Both
    // failures are reported as bind_error.
    if (s.fd < 0 || ::bind(s.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        out.bind_error = std::strerror(errno);
        return out;
    }
    sockaddr_in dest = to_sockaddr(to, port);
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) != 0) {
        out.route_error = std::strerror(errno);
        return out;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    // Leaves all three fields empty, which the probe loop skips without a log line.
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.ss_family != AF_INET) return out;
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(local);
    out.local = IpAddr::v4(ntohl(v4.sin_addr.s_addr));
    return out;
}

bool in_range(std::uint32_t ip, std::uint32_t net, int prefix) {
    std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (ip & mask) == (net & mask);
}

}  // namespace

std::vector<IpAddr> probe_local_address_toward(std::span<const IpAddr> destinations) {
    std::vector<IpAddr> found;
    for (const IpAddr& dest : destinations) {
        Probe p = route_source(dest, kProbePort);
        if (p.bind_error) {
            HLOG_TRACE(kTarget, fmt::format("local address probe: bind failed: {}", *p.bind_error),
                       {"probe", dest.to_string()});
            continue;
        }
        if (p.route_error) {
            HLOG_TRACE(kTarget, fmt::format("local address probe: no route: {}", *p.route_error),
                       {"probe", dest.to_string()});
            continue;
        }
        if (!p.local) continue;
        const std::uint8_t* b = p.local->data();
        if (b[0] == 127 || (b[0] == 169 && b[1] == 254) || p.local->is_unspecified()) continue;
        // Several destinations can share one route and so give the same source address; the linear
        // search drops the repeat and keeps the order of discovery.
        if (std::find(found.begin(), found.end(), *p.local) == found.end()) found.push_back(*p.local);
    }
    return found;
}

std::vector<IpAddr> probe_local_address() { return probe_local_address_toward(kProbeDestinations); }

bool is_public_ipv4(const IpAddr& ip) {
    if (!ip.is_v4()) return false;
    std::uint32_t a = ip.v4_bits();
    struct Range {
        std::uint32_t net;
        int prefix;
    };
    static constexpr Range kSpecial[] = {
        {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
        {0xAC100000, 12}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15}, {0xC6336400, 24},
        {0xCB007100, 24}, {0xE0000000, 3},
    };
    return std::none_of(std::begin(kSpecial), std::end(kSpecial),
                        [&](const Range& r) { return in_range(a, r.net, r.prefix); });
}

HostAddresses settle_host_addresses(const std::optional<std::vector<IpAddr>>& named,
                                    std::optional<SocketAddr> relayed, std::uint16_t port) {
    HostAddresses out;
    out.relayed = relayed;
    // An empty list is treated like no list, which the call to front() relies on.
    if (named && !named->empty()) {
        HLOG_DEBUG(kTarget, "host candidates named by the caller", {"host_ips", ips_text(*named)});
        out.base_ip = named->front();
        out.host_ips = *named;
    } else {
        // The base comes from the first probe destination alone, while host_ips below gathers the
        // sources toward all of them. The base can therefore be loopback while host_ips still
        // holds an address found through another route.
        Probe route = route_source(kProbeDestinations[0], kProbePort);
        if (route.local && route.local->data()[0] != 127) {
            out.base_ip = *route.local;
        } else {
            out.base_ip = IpAddr::v4(127, 0, 0, 1);
            HLOG_DEBUG(kTarget, "no routable local IPv4; the srflx base falls back to loopback");
        }
        out.host_ips = probe_local_address();
    }
    out.local_addr = relayed ? *relayed : SocketAddr{out.base_ip, port};
    return out;
}

base::Result<bool> offer_local_candidates(const HostAddresses& addresses, std::uint16_t port,
                                          const OfferLocalCandidate& offer) {
    if (addresses.relayed) {
        auto relay = pelago::ice::relayed_candidate(*addresses.relayed, SocketAddr{addresses.base_ip, port}, "udp");
        // With a relayed address no host candidate is tried, so a relay that fails leaves nothing
        // to fall back on and ends the call with an error.
        if (!relay) return base::fail(base::Error(relay.error().text()).context("host relay candidate"));
        if (!offer(std::move(*relay))) return base::fail("host relay candidate refused");
        HLOG_DEBUG(kTarget, "offering the host socket's relayed address as the only candidate");
        return true;
    }
    bool public_host = false;
    std::size_t offered = 0;
    for (const IpAddr& ip : addresses.host_ips) {
        SocketAddr addr{ip, port};
        auto host = pelago::ice::host_candidate(addr, "udp");
        if (!host) {
            HLOG_DEBUG(kTarget, fmt::format("skipping host candidate: {}", host.error().text()),
                       {"addr", addr.to_string()});
            continue;
        }
        bool is_public = is_public_ipv4(ip);
        HLOG_INFO(kTarget, "offering host candidate", {"addr", addr.to_string()}, {"public", is_public});
        // A candidate the session does not keep is no failure.
        (void)offer(std::move(*host));
        // Counts candidates handed over, whether or not the session kept them. The warning below
        // therefore means the list was empty or no address in it could be built.
        ++offered;
        public_host = public_host || is_public;
    }
    if (offered == 0) HLOG_WARN(kTarget, "no local host candidates; relay only");
    return public_host;
}

}  // namespace halvern::transport::webrtc
