#pragma once
// The SCTP endpoint: it reads every incoming datagram once, routes it to the
// association of its remote address, answers INIT without keeping state
// (the state travels in the signed cookie of INIT ACK), makes a new
// association from a valid COOKIE ECHO, and handles out-of-the-blue packets
// (RFC 9260 section 8.4). Sans-IO like the association: datagrams and
// instants in; routed packets, new associations and its own replies out.
//
// Remote addresses are opaque names of the peer: over DTLS the transport
// gives the association no addresses, so the owner names its one peer with
// any fixed value. An endpoint keeps at most one association per remote
// address; a second one the peer offers (a restart) is not made.
//
//   if (auto e = endpoint.handle_datagram(now, remote, bytes)) {
//       if (auto* n = std::get_if<Endpoint::NewAssociation>(&*e)) keep(n->handle, std::move(n->association));
//       else { auto& f = std::get<Endpoint::ForAssociation>(*e); association(f.handle).handle_packet(now, std::move(f.packet)); }
//   }
//   while (auto t = endpoint.poll_transmit(now, buffer)) send(t->to, buffer.first(t->size));  // INIT ACK, ABORT ...

#include <array>
#include <compare>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/random.hpp"
#include "media/common/time.hpp"
#include "media/sctp/association.hpp"
#include "media/sctp/config.hpp"
#include "media/sctp/error.hpp"
#include "media/sctp/packet.hpp"

namespace pelago::sctp {

struct RemoteAddress {
    std::uint64_t value = 0;
    friend auto operator<=>(const RemoteAddress&, const RemoteAddress&) = default;
};

using AssociationHandle = std::uint64_t;

class Endpoint {
public:
    struct NewAssociation {
        AssociationHandle handle = 0;
        std::unique_ptr<Association> association;
    };
    struct ForAssociation {
        AssociationHandle handle = 0;
        Packet packet;
    };
    using DatagramEvent = std::variant<NewAssociation, ForAssociation>;

    // One reply datagram: its remote, and its length in the caller's buffer.
    struct Transmit {
        RemoteAddress to;
        std::size_t size = 0;
    };

    // `server` holds the settings of associations the peer starts; `random`
    // gives tags, initial TSNs and the cookie secret, and must outlive the
    // endpoint. Fails only when the random source does.
    [[nodiscard]] static std::expected<Endpoint, SctpError> make(TransportConfig server,
                                                                 halvern::base::RandomSource& random);

    // One received datagram. A malformed packet (bad checksum, bad lengths)
    // is dropped here and never reaches an association. A valid COOKIE ECHO
    // makes the association and has it handle the packet before it is
    // returned.
    [[nodiscard]] std::optional<DatagramEvent> handle_datagram(Instant now, RemoteAddress from,
                                                               std::span<const std::uint8_t> datagram);

    // Starts an association from this side: with both SNAP chunks in
    // `config` it is established at once, otherwise its INIT goes out at
    // its first `poll_transmit`.
    [[nodiscard]] std::expected<NewAssociation, SctpError> connect(const TransportConfig& config, RemoteAddress to,
                                                                   Instant now);

    // What an association reported; `Drained` releases its record.
    void handle_event(AssociationHandle handle, EndpointEvent event);
    // Forgets an association that the owner dropped without draining it.
    void forget(AssociationHandle handle);

    // The endpoint's next own reply (INIT ACK, ABORT, ERROR ...), copied into
    // `buffer`; nothing when none waits. A reply that does not fit a buffer
    // shorter than the `mtu` stays queued.
    [[nodiscard]] std::optional<Transmit> poll_transmit(Instant now, std::span<std::uint8_t> buffer);

    [[nodiscard]] std::size_t association_count() const { return routes_.size(); }

private:
    Endpoint(TransportConfig server, halvern::base::RandomSource& random,
             std::array<std::uint8_t, kCookieSecretSize> secret);

    struct Fresh {
        std::uint32_t tag;
        std::uint32_t tsn;
        std::uint64_t seed;
    };
    [[nodiscard]] std::optional<Fresh> fresh();
    void reply(RemoteAddress to, std::vector<std::uint8_t> packet);
    std::optional<DatagramEvent> out_of_the_blue(Instant now, RemoteAddress from, Packet packet);

    TransportConfig server_;
    halvern::base::RandomSource* random_;
    std::array<std::uint8_t, kCookieSecretSize> secret_;
    std::map<RemoteAddress, AssociationHandle> routes_;
    std::map<AssociationHandle, RemoteAddress> remotes_;
    AssociationHandle next_handle_ = 1;
    std::deque<std::pair<RemoteAddress, std::vector<std::uint8_t>>> replies_;
    std::shared_ptr<PacketPool> packet_pool_ = std::make_shared<PacketPool>();
};

}  // namespace pelago::sctp
