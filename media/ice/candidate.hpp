#pragma once
// ICE candidates (RFC 8445 section 5.1, the SDP form of RFC 8839), local and
// remote, as plain values: the SDP layer and the peer driver convert to and
// from this type.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "media/ice/addr.hpp"

namespace pelago::ice {

// Transport of a candidate and of a datagram: "udp", "tcp", "ssltcp", "tls".
enum class Protocol : std::uint8_t { Udp, Tcp, SslTcp, Tls };
[[nodiscard]] std::string_view to_sdp_word(Protocol p);
// "Udp", "Tcp", "SslTcp", "Tls".
[[nodiscard]] std::string_view to_debug(Protocol p);
// Compared without regard to ASCII case.
[[nodiscard]] std::optional<Protocol> protocol_from_word(std::string_view word);

// "host", "prflx", "srflx", "relay".
enum class CandidateKind : std::uint8_t { Host, PeerReflexive, ServerReflexive, Relayed };
[[nodiscard]] std::string_view to_sdp_word(CandidateKind k);

enum class TcpType : std::uint8_t { Active, Passive, So };
[[nodiscard]] std::string_view to_sdp_word(TcpType t);

// The agent's errors that reach the owner: "ICE bad candidate: {}".
struct IceError {
    enum class Kind : std::uint8_t { BadCandidate, BothLite } kind = Kind::BadCandidate;
    std::string detail;

    [[nodiscard]] std::string text() const;
    friend bool operator==(const IceError&, const IceError&) = default;
};

// Type preferences of RFC 8445 section 5.1.2.2.
[[nodiscard]] constexpr std::uint32_t type_preference(CandidateKind k) {
    switch (k) {
        case CandidateKind::Host: return 126;
        case CandidateKind::PeerReflexive: return 110;
        case CandidateKind::ServerReflexive: return 100;
        case CandidateKind::Relayed: return 0;
    }
    return 0;
}

// priority = 2^24 × type preference + 2^8 × local preference + (256 − component)
[[nodiscard]] constexpr std::uint32_t candidate_priority(CandidateKind k, std::uint16_t local_preference,
                                                         std::uint16_t component = 1) {
    return (type_preference(k) << 24) | (std::uint32_t{local_preference} << 8) | (256u - (component & 0xff));
}

struct Candidate {
    std::string foundation;
    std::uint16_t component = 1;
    Protocol proto = Protocol::Udp;
    std::uint32_t priority = 0;
    SocketAddr addr;
    CandidateKind kind = CandidateKind::Host;
    // Related address of the SDP line (raddr/rport).
    std::optional<SocketAddr> raddr;
    std::optional<TcpType> tcp_type;
    std::optional<std::string> ufrag;
    // Local candidates only: the address the agent sends from. A host
    // candidate is its own base; a reflexive one has the host address it was
    // found through; a relayed one sends through the relay at `addr`.
    SocketAddr base;
    // The transport between the agent and its relay, for relayed candidates.
    std::optional<Protocol> relay_proto;

    // The address datagrams of this local candidate leave from.
    [[nodiscard]] const SocketAddr& send_addr() const { return kind == CandidateKind::Relayed ? addr : base; }

    // The SDP attribute value, the text after "a=":
    // "candidate:{foundation} {component} {transport} {priority} {ip} {port} typ {kind}
    //  [raddr {ip} rport {port}] [tcptype {t}] [ufrag {u}]".
    [[nodiscard]] std::string to_sdp() const;

    // Same transport address and transport (how remote candidates are told
    // apart).
    [[nodiscard]] bool same_address(const Candidate& o) const {
        return addr == o.addr && proto == o.proto && component == o.component;
    }

    friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The candidate builder: a host, server-reflexive or relayed local candidate
// from its address, its base and a transport word. Refuses a link-local
// (169.254.0.0/16), multicast (224.0.0.0/4), unspecified or broadcast
// address with "invalid ip {}", and an unknown transport with "invalid
// protocol". Loopback and 240.0.0.0/4 are accepted.
[[nodiscard]] std::expected<Candidate, IceError> build_local_candidate(CandidateKind kind, const SocketAddr& addr,
                                                                       const SocketAddr& base,
                                                                       std::string_view transport);
[[nodiscard]] std::expected<Candidate, IceError> host_candidate(const SocketAddr& addr, std::string_view transport);
[[nodiscard]] std::expected<Candidate, IceError> server_reflexive_candidate(const SocketAddr& addr,
                                                                            const SocketAddr& base,
                                                                            std::string_view transport);
[[nodiscard]] std::expected<Candidate, IceError> relayed_candidate(const SocketAddr& addr, const SocketAddr& base,
                                                                   std::string_view transport);

// Foundation of RFC 8445 section 5.1.1.3: equal for candidates of one kind,
// one base address and one transport. A short decimal text.
[[nodiscard]] std::string compute_foundation(CandidateKind kind, const IpAddr& base, Protocol proto,
                                             std::optional<Protocol> relay_proto = std::nullopt);

}  // namespace pelago::ice
