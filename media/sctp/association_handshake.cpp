// The four-way handshake (RFC 9260 section 5): INIT, INIT ACK with the
// signed state cookie, COOKIE ECHO, COOKIE ACK, and the T1 timers that
// repeat INIT and COOKIE ECHO.
#include "media/sctp/association.hpp"
#include "media/sctp/detail/handshake.hpp"
#include "media/common/log.hpp"

namespace pelago::sctp {

namespace detail {

InitChunk local_init(const TransportConfig& config, std::uint32_t tag, std::uint32_t initial_tsn, bool is_ack) {
    InitChunk init;
    init.is_ack = is_ack;
    init.initiate_tag = tag;
    init.a_rwnd = config.receive_window;
    init.outbound_streams = config.outbound_streams;
    init.inbound_streams = config.inbound_streams;
    init.initial_tsn = initial_tsn;
    init.forward_tsn_supported = true;
    init.extensions = {ForwardTsnChunk::kType, ReconfigChunk::kType};
    return init;
}

bool init_values_valid(const InitChunk& init) {
    return init.initiate_tag != 0 && init.outbound_streams != 0 && init.inbound_streams != 0;
}

std::vector<std::uint8_t> init_ack_packet(const InitChunk& init, const TransportConfig& config,
                                          std::uint32_t local_tag, std::uint32_t local_initial_tsn,
                                          const std::array<std::uint8_t, kCookieSecretSize>& secret, Instant now) {
    CookieContents c;
    c.created = now;
    c.local_tag = local_tag;
    c.local_initial_tsn = local_initial_tsn;
    c.local_outbound_streams = config.outbound_streams;
    c.local_inbound_streams = config.inbound_streams;
    c.peer_tag = init.initiate_tag;
    c.peer_a_rwnd = init.a_rwnd;
    c.peer_outbound_streams = init.outbound_streams;
    c.peer_inbound_streams = init.inbound_streams;
    c.peer_initial_tsn = init.initial_tsn;
    c.forward_tsn = init.forward_tsn_supported;
    c.stream_reset = init.supports(ReconfigChunk::kType);
    c.local_port = config.local_port;
    c.peer_port = config.remote_port;

    InitChunk ack = local_init(config, local_tag, local_initial_tsn, true);
    ack.state_cookie = seal_cookie(c, secret);
    // "Unrecognized Parameter ... returned to the sender of the INIT".
    for (const auto& p : init.to_report) {
        std::vector<std::uint8_t> raw;
        be::Appender w(raw);
        encode_tlv(w, p);
        ack.unrecognized.push_back(Tlv{param::kUnrecognized, std::move(raw)});
    }
    PacketBuilder b(CommonHeader{config.local_port, config.remote_port, init.initiate_tag}, config.mtu);
    b.add_chunk(ack);
    return std::move(b).finish();
}

}  // namespace detail

bool Association::on_init(const InitChunk& c, Instant now) {
    if (!detail::init_values_valid(c)) return false;
    switch (state_) {
        case State::CookieWait:
        case State::CookieEchoed:
            // Both sides opened at once: answer with our own tag and TSN, so
            // that either cookie leads to the same association.
            final_packets_.push_back(
                detail::init_ack_packet(c, config_, local_tag_, local_initial_tsn_, secret_, now));
            return false;
        case State::Established:
            // A peer that restarted. Answered so that it learns our tag; the
            // cookie that follows names another peer tag and is dropped.
            final_packets_.push_back(
                detail::init_ack_packet(c, config_, local_tag_, local_initial_tsn_, secret_, now));
            return false;
        default:
            return false;  // shutting down: ignore
    }
}

bool Association::on_init_ack(const InitChunk& c, Instant now) {
    if (state_ != State::CookieWait) return false;  // "discard" in any other state
    if (!detail::init_values_valid(c)) {
        abort_with(ErrorCause::of(CauseCode::InvalidMandatoryParameter), LostReason::ProtocolViolation,
                   "INIT ACK with an invalid mandatory parameter");
        return false;
    }
    start_data_path(PeerInit::of(c));
    PacketBuilder b(header(peer_tag_), config_.mtu);
    b.add_chunk(CookieEchoChunk{*c.state_cookie});
    cookie_echo_ = std::move(b).finish();
    final_packets_.push_back(*cookie_echo_);
    set_state(State::CookieEchoed);
    t1_.stop();
    t1_.start(now + rto_.rto());
    return false;
}

bool Association::on_cookie_echo(const CookieEchoChunk& c, Instant now) {
    auto cookie = open_cookie(c.cookie, secret_);
    if (!cookie || cookie->local_tag != local_tag_) return false;
    switch (state_) {
        case State::CookieWait:
        case State::CookieEchoed:
            // The peer's INIT crossed ours and it answered our INIT ACK.
            start_data_path(PeerInit::of(*cookie));
            become_established(now);
            break;
        case State::Established:
            if (cookie->peer_tag != peer_tag_) return false;  // a restart: not taken
            break;
        default:
            if (cookie->peer_tag != peer_tag_) return false;
            // "Cookie Received While Shutting Down": repeat SHUTDOWN ACK.
            control_.push_back(ErrorChunk{{ErrorCause::of(CauseCode::CookieWhileShuttingDown)}});
            return true;
    }
    control_.push_back(CookieAckChunk{});
    return true;
}

bool Association::on_cookie_ack(Instant now) {
    if (state_ != State::CookieEchoed) return true;  // a duplicate: nothing to do
    become_established(now);
    return true;
}

void Association::on_t1_expired(Instant now) {
    if (++t1_.expirations > config_.max_init_retransmits) {
        const char* what = state_ == State::CookieWait ? "INIT unanswered" : "COOKIE ECHO unanswered";
        PELAGO_DEBUG("pelago::sctp", config_.log_session, "association set-up failed", {"why", what});
        t1_.stop();
        close(LostReason::InitFailed, what);
        return;
    }
    rto_.back_off();
    if (state_ == State::CookieWait) {
        PacketBuilder b(header(0), config_.mtu);
        b.add_chunk(make_init());
        final_packets_.push_back(std::move(b).finish());
    } else if (state_ == State::CookieEchoed && cookie_echo_) {
        final_packets_.push_back(*cookie_echo_);
    }
    t1_.start(now + rto_.rto());
}

}  // namespace pelago::sctp
