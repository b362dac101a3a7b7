/*
 * Builds local candidates, hashes their foundations and writes candidates as SDP text. The host,
 * server-reflexive and relayed builders differ only in the kind and base they pass to
 * build_local_candidate, which refuses a bad address or transport before it fills anything in. The
 * foundation is computed last because it hashes fields set just before it. No state is kept
 * between calls.
 */
#include "media/ice/candidate.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"

namespace pelago::ice {

std::string_view to_sdp_word(Protocol p) {
    switch (p) {
        case Protocol::Udp: return "udp";
        case Protocol::Tcp: return "tcp";
        case Protocol::SslTcp: return "ssltcp";
        case Protocol::Tls: return "tls";
    }
    // Reached only when p holds a value outside the enumerators, for instance after a cast.
    return "udp";
}

std::string_view to_debug(Protocol p) {
    switch (p) {
        case Protocol::Udp: return "Udp";
        case Protocol::Tcp: return "Tcp";
        case Protocol::SslTcp: return "SslTcp";
        case Protocol::Tls: return "Tls";
    }
    return "Udp";
}


// Searches by comparing with to_sdp_word, so reading and writing share one spelling: "SSLTCP"
// gives SslTcp. A new enumerator must also join this list, or its word is refused.
std::optional<Protocol> protocol_from_word(std::string_view w) {
    for (Protocol p : {Protocol::Udp, Protocol::Tcp, Protocol::SslTcp, Protocol::Tls}) {
        if (halvern::base::iequals_ascii(w, to_sdp_word(p))) return p;
    }
    return std::nullopt;
}

std::string_view to_sdp_word(CandidateKind k) {
    switch (k) {
        case CandidateKind::Host: return "host";
        case CandidateKind::PeerReflexive: return "prflx";
        case CandidateKind::ServerReflexive: return "srflx";
        case CandidateKind::Relayed: return "relay";
    }
    return "host";
}

std::string_view to_sdp_word(TcpType t) {
    switch (t) {
        case TcpType::Active: return "active";
        case TcpType::Passive: return "passive";
        case TcpType::So: return "so";
    }
    return "active";
}

std::string IceError::text() const {
    // detail is ignored for this kind.
    if (kind == Kind::BothLite) return "Both peers being ICE-Lite not supported";
    return "ICE bad candidate: " + detail;
}

std::string Candidate::to_sdp() const {
    std::string s = fmt::format("candidate:{} {} {} {} {} {} typ {}", foundation, component, to_sdp_word(proto),
                                priority, addr.ip.to_string(), addr.port, to_sdp_word(kind));
    // raddr must come before the other optional parts: read_candidate_line looks for it only
    // directly after the kind.
    if (raddr) s += fmt::format(" raddr {} rport {}", raddr->ip.to_string(), raddr->port);
    if (tcp_type) s += fmt::format(" tcptype {}", to_sdp_word(*tcp_type));
    if (ufrag) s += fmt::format(" ufrag {}", *ufrag);
    return s;
}

std::string compute_foundation(CandidateKind kind, const IpAddr& base, Protocol proto,
                               std::optional<Protocol> relay_proto) {
    // FNV-1a over what makes candidates share a foundation; 32 bits in
    // decimal keep the token short and within ICE-char.
    std::uint32_t h = 2166136261u;
    auto mix = [&h](std::uint8_t b) { h = (h ^ b) * 16777619u; };
    mix(static_cast<std::uint8_t>(kind));
    mix(static_cast<std::uint8_t>(proto));
    // The +1 keeps "no relay transport" (0) apart from Udp, whose enumerator is 0 and is mixed in
    // as 1.
    mix(relay_proto ? static_cast<std::uint8_t>(*relay_proto) + 1 : 0);
    mix(base.is_v4() ? 4 : 6);
    for (std::size_t i = 0; i < base.size(); ++i) mix(base.data()[i]);
    return std::to_string(h);
}

std::expected<Candidate, IceError> build_local_candidate(CandidateKind kind, const SocketAddr& addr,
                                                         const SocketAddr& base, std::string_view transport) {
    const IpAddr& ip = addr.ip;
    // The link-local test applies to IPv4 only, so an IPv6 link-local address is not refused by
    // it.
    if (ip.is_unspecified() || ip.is_broadcast() || ip.is_multicast() || (ip.is_v4() && ip.is_link_local())) {
        return std::unexpected(IceError{IceError::Kind::BadCandidate, fmt::format("invalid ip {}", ip.to_string())});
    }
    auto proto = protocol_from_word(transport);
    if (!proto) return std::unexpected(IceError{IceError::Kind::BadCandidate, "invalid protocol"});
    Candidate c;
    c.kind = kind;
    c.proto = *proto;
    c.addr = addr;
    // A host candidate ignores the base argument and is its own base.
    c.base = kind == CandidateKind::Host ? addr : base;
    // Must be set before the foundation below, which hashes it.
    if (kind == CandidateKind::Relayed) c.relay_proto = Protocol::Udp;
    if (kind != CandidateKind::Host) c.raddr = base;
    // With a fixed local preference and component 1, the kind alone decides the priority: host
    // gives 126 * 2^24 + 65535 * 256 + 255 = 2130706431, relayed gives 16777215.
    c.priority = candidate_priority(kind, 65535);
    // Only the base's IP goes in, so two candidates that differ just in port share a foundation.
    c.foundation = compute_foundation(kind, c.base.ip, c.proto, c.relay_proto);
    return c;
}

std::expected<Candidate, IceError> host_candidate(const SocketAddr& addr, std::string_view transport) {
    return build_local_candidate(CandidateKind::Host, addr, addr, transport);
}

std::expected<Candidate, IceError> server_reflexive_candidate(const SocketAddr& addr, const SocketAddr& base,
                                                              std::string_view transport) {
    return build_local_candidate(CandidateKind::ServerReflexive, addr, base, transport);
}

std::expected<Candidate, IceError> relayed_candidate(const SocketAddr& addr, const SocketAddr& base,
                                                     std::string_view transport) {
    return build_local_candidate(CandidateKind::Relayed, addr, base, transport);
}

}  // namespace pelago::ice
