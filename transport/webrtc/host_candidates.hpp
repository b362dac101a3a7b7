#pragma once
// The PC's own addresses for a peer: which IPv4 addresses the system would
// send from toward the outside world and the usual home gateways, which
// address is the base of a server-reflexive candidate, and the host (or
// relay) candidates the session offers the viewer.
//
// The probes connect UDP sockets and read their local address: a UDP
// connect sends nothing, so no packet reaches the network.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "media/ice/candidate.hpp"

namespace halvern::transport::webrtc {

using pelago::ice::IpAddr;
using pelago::ice::SocketAddr;

// The outward-facing local IPv4 addresses, without repeats, in the order
// first found; loopback, link-local and 0.0.0.0 left out. Possibly empty.
// Blocking system calls only, none of which waits on the network.
[[nodiscard]] std::vector<IpAddr> probe_local_address();
// The same probe toward the given destinations.
[[nodiscard]] std::vector<IpAddr> probe_local_address_toward(std::span<const IpAddr> destinations);

// Public unless in one of the special-purpose ranges (this network, private,
// shared, loopback, link-local, documentation, benchmarking, 224.0.0.0 and
// above). 192.0.0.0/24 counts as public.
[[nodiscard]] bool is_public_ipv4(const IpAddr& ip);

// The peer's own addresses, settled before the session exists.
struct HostAddresses {
    IpAddr base_ip;                        // the srflx base
    std::vector<IpAddr> host_ips;          // host-candidate addresses, logged as `local_ips`
    std::optional<SocketAddr> relayed;     // a host socket's relayed address
    SocketAddr local_addr;                 // the relayed address, else base_ip with the socket's port
};

// `named`: the caller's host addresses (none or empty: the machine's own);
// `relayed`: what a host's socket answered for its relayed address.
[[nodiscard]] HostAddresses settle_host_addresses(const std::optional<std::vector<IpAddr>>& named,
                                                  std::optional<SocketAddr> relayed, std::uint16_t port);

// Gives the session its local candidates: the relay candidate alone when
// there is a relayed address, else a host candidate per address. Returns
// `public_host`: whether a public host address (or a relay) was offered.
// Fails only for a relay candidate that cannot be built or is refused.
using OfferLocalCandidate = std::function<std::optional<pelago::ice::Candidate>(pelago::ice::Candidate)>;
[[nodiscard]] base::Result<bool> offer_local_candidates(const HostAddresses& addresses, std::uint16_t port,
                                                        const OfferLocalCandidate& offer);

}  // namespace halvern::transport::webrtc
