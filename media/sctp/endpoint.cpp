/*
 * Sends each decoded datagram either to the association registered for its sender or into
 * out_of_the_blue(), which commits no association state until a valid cookie comes back. Two maps,
 * address to handle and handle to address, are filled together when a cookie is accepted or
 * connect() succeeds, and forget() clears both sides. Handles only count up, so an old one does
 * not come to name a newer association. The endpoint's own answers go through reply() into a queue
 * that poll_transmit() empties one packet per call.
 */
#include "media/sctp/endpoint.hpp"

#include <algorithm>

#include "media/common/bytes.hpp"
#include "media/sctp/detail/handshake.hpp"
#include "media/common/log.hpp"
#include "media/sctp/snap.hpp"

namespace pelago::sctp {
namespace {
// Replies wait here until the owner polls; a flood of out-of-the-blue
// packets cannot grow the queue past this.
constexpr std::size_t kMaxQueuedReplies = 64;
}  // namespace

std::expected<Endpoint, SctpError> Endpoint::make(TransportConfig server, halvern::base::RandomSource& random) {
    // One secret serves the endpoint's whole life: a cookie signed for an INIT ACK has to be
    // opened with the same bytes when it returns in a COOKIE ECHO.
    std::array<std::uint8_t, kCookieSecretSize> secret{};
    if (!random.fill(secret)) return std::unexpected(SctpError::RandomUnavailable);
    return Endpoint(std::move(server), random, secret);
}

Endpoint::Endpoint(TransportConfig server, halvern::base::RandomSource& random,
                   std::array<std::uint8_t, kCookieSecretSize> secret)
    : server_(std::move(server)), random_(&random), secret_(secret) {}

std::optional<Endpoint::Fresh> Endpoint::fresh() {
    std::uint8_t r[16];
    Fresh f{0, 0, 0};
    // Zero is not a valid initiate tag, so a draw that gives one is repeated with all 16 bytes
    // new. Bytes 0-3 become the tag, 4-7 the TSN and 8-15 the seed.
    while (f.tag == 0) {
        if (!random_->fill(r)) return std::nullopt;
        f.tag = be::load_u32(r);
    }
    f.tsn = be::load_u32(r + 4);
    f.seed = (std::uint64_t{be::load_u32(r + 8)} << 32) | be::load_u32(r + 12);
    return f;
}

void Endpoint::reply(RemoteAddress to, std::vector<std::uint8_t> packet) {
    // With the queue full, the new reply is dropped and the waiting ones keep their place.
    if (replies_.size() >= kMaxQueuedReplies) return;
    replies_.emplace_back(to, std::move(packet));
}

std::optional<Endpoint::DatagramEvent> Endpoint::handle_datagram(Instant now, RemoteAddress from,
                                                                 std::span<const std::uint8_t> datagram) {
    auto packet = Packet::decode(datagram, packet_pool_);
    if (!packet) {
        PELAGO_TRACE("pelago::sctp", server_.log_session, "dropped a malformed packet",
                     {"error", to_string(packet.error())}, {"bytes", datagram.size()});
        return std::nullopt;
    }
    // A packet without chunks has nothing to act on, and out_of_the_blue() relies on this check
    // when it takes the front chunk.
    if (packet->chunks.empty()) return std::nullopt;
    // A known sender's packet goes to its association whatever it holds, so even an INIT or COOKIE
    // ECHO from that address does not reach the stateless path.
    if (auto it = routes_.find(from); it != routes_.end()) return ForAssociation{it->second, std::move(*packet)};
    return out_of_the_blue(now, from, std::move(*packet));
}

std::optional<Endpoint::DatagramEvent> Endpoint::out_of_the_blue(Instant now, RemoteAddress from, Packet packet) {
    const std::uint32_t tag = packet.header.verification_tag;
    const Chunk& first = packet.chunks.front();
    if (const auto* init = std::get_if<InitChunk>(&first)) {
        // An INIT ACK decodes to the same type and is unexpected here. A real INIT travels alone
        // and with verification tag 0, as the sender does not know this side's tag yet.
        if (init->is_ack || tag != 0 || packet.chunks.size() != 1 || !detail::init_values_valid(*init)) {
            return std::nullopt;
        }
        auto f = fresh();
        if (!f) return std::nullopt;
        // The tag and TSN drawn here are not stored; they go into the INIT ACK packet, and the tag
        // is later checked as the cookie's local_tag.
        reply(from, detail::init_ack_packet(*init, server_, f->tag, f->tsn, secret_, now));
        return std::nullopt;
    }
    if (const auto* echo = std::get_if<CookieEchoChunk>(&first)) {
        auto cookie = open_cookie(echo->cookie, secret_);
        if (!cookie || cookie->local_tag != tag) return std::nullopt;  // forged, cut or for another tag
        // A cookie exactly as old as the lifetime is still accepted. With a lifetime of 60 s, one
        // that is 61 s old is reported as 1,000,000 microseconds stale.
        if (now - cookie->created > server_.cookie_lifetime) {
            // "Stale Cookie Error" with the staleness in microseconds.
            auto late = std::chrono::duration_cast<std::chrono::microseconds>(now - cookie->created -
                                                                              server_.cookie_lifetime);
            std::uint8_t staleness[4];
            // The field has 32 bits, so anything over about 71 minutes is clamped instead of
            // wrapping to a small number.
            be::store_u32(staleness, static_cast<std::uint32_t>(std::min<std::int64_t>(late.count(), 0xFFFFFFFF)));
            // The answer needs the peer's tag, which only the cookie holds; `tag` is this side's
            // own.
            PacketBuilder b(CommonHeader{server_.local_port, server_.remote_port, cookie->peer_tag}, server_.mtu);
            b.add_chunk(ErrorChunk{{ErrorCause::of(CauseCode::StaleCookie, staleness)}});
            reply(from, std::move(b).finish());
            return std::nullopt;
        }
        auto f = fresh();
        if (!f) return std::nullopt;
        // Only the seed of the fresh values is used, since the handshake's values come back in the
        // cookie.
        auto association = Association::accept(server_, *cookie, now, secret_, f->seed);
        // `first` and `echo` point into `packet`, so neither may be read after this move.
        association->handle_packet(now, std::move(packet));
        AssociationHandle handle = next_handle_++;
        routes_[from] = handle;
        remotes_[handle] = from;
        PELAGO_DEBUG("pelago::sctp", server_.log_session, "new association from the peer's cookie", {"handle", handle});
        return NewAssociation{handle, std::move(association)};
    }
    // The rest of RFC 9260 section 8.4.
    if (std::holds_alternative<AbortChunk>(first) || std::holds_alternative<ShutdownCompleteChunk>(first)) {
        return std::nullopt;
    }
    // The test above looks at the first chunk only. An ABORT anywhere in the packet must also stay
    // unanswered, or two endpoints could keep aborting each other.
    for (const auto& c : packet.chunks) {
        if (std::holds_alternative<AbortChunk>(c)) return std::nullopt;
    }
    // No association here knows the sender's tag, so the received one is sent back.
    PacketBuilder b(CommonHeader{server_.local_port, server_.remote_port, tag}, server_.mtu);
    if (std::holds_alternative<ShutdownAckChunk>(first)) {
        b.add_chunk(ShutdownCompleteChunk{true});
    } else {
        b.add_chunk(AbortChunk{true, {}});
    }
    reply(from, std::move(b).finish());
    return std::nullopt;
}

std::expected<Endpoint::NewAssociation, SctpError> Endpoint::connect(const TransportConfig& config, RemoteAddress to,
                                                                     Instant now) {
    if (routes_.contains(to)) forget(routes_[to]);
    auto f = fresh();
    if (!f) return std::unexpected(SctpError::RandomUnavailable);
    std::unique_ptr<Association> association;
    // SNAP needs both INIT chunks, and one alone is an error rather than a fall back to the normal
    // handshake. With both, the fresh tag and TSN go unused and only the seed is passed on.
    if (config.snap_local_init || config.snap_remote_init) {
        if (!config.snap_local_init || !config.snap_remote_init) return std::unexpected(SctpError::SnapNeedsBothInits);
        auto local = check_snap_init(*config.snap_local_init);
        auto remote = check_snap_init(*config.snap_remote_init);
        if (!local || !remote) return std::unexpected(SctpError::InvalidSnapInit);
        association = Association::from_snap(config, *local, *remote, now, secret_, f->seed);
    } else {
        association = Association::connect(config, now, secret_, f->tag, f->tsn, f->seed);
    }
    AssociationHandle handle = next_handle_++;
    routes_[to] = handle;
    remotes_[handle] = to;
    return NewAssociation{handle, std::move(association)};
}

void Endpoint::handle_event(AssociationHandle handle, EndpointEvent event) {
    if (event.kind == EndpointEvent::Kind::Drained) forget(handle);
}

void Endpoint::forget(AssociationHandle handle) {
    auto it = remotes_.find(handle);
    // An unknown handle is ignored, so a `Drained` event that arrives after the owner already
    // called forget() does nothing.
    if (it == remotes_.end()) return;
    auto route = routes_.find(it->second);
    if (route != routes_.end() && route->second == handle) routes_.erase(route);
    remotes_.erase(it);
}

std::optional<Endpoint::Transmit> Endpoint::poll_transmit(Instant now, std::span<std::uint8_t> buffer) {
    (void)now;  // the endpoint keeps no timers; the instant keeps the one shape of every machine
    if (replies_.empty()) return std::nullopt;
    const auto& [to, packet] = replies_.front();
    // The reply stays at the head, so those behind it wait until a large enough buffer is offered.
    if (packet.size() > buffer.size()) return std::nullopt;
    std::copy(packet.begin(), packet.end(), buffer.begin());
    // `to` and `packet` refer into the front element, so the result has to be built before the pop
    // destroys it.
    Transmit t{to, packet.size()};
    replies_.pop_front();
    return t;
}

}  // namespace pelago::sctp
